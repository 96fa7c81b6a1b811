// Every unit test runs in an environment of its own: a fresh HOME (so no test touches the real
// settings or state files) and a server entry script that exits at once, so that an application
// assembled by a test never looks further for a server to launch (the global npx would reach the
// package registry). Tests that exercise those rules set the variables themselves.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    char tmpl[] = "/tmp/doravik-unit-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return;
    std::string root = dir;
    std::filesystem::create_directories(root + "/home");
    std::string entry = root + "/exit-at-once.js";
    std::ofstream(entry) << "process.exit(3);\n";
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/home/.local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("DORAVIK_SERVER_ENTRY", entry.c_str(), 1);
    ::unsetenv("DORAVIK_PORT");
    ::unsetenv("PORT");
    ::unsetenv("DORAVIK_GLOBAL_SHORTCUT");
  }
};

const TestEnvironment environment;

}  // namespace
