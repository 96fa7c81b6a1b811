// Every unit test runs in an environment of its own: a fresh HOME (so no test touches the real
// settings or state files) and a server entry script that exits at once, so that an application
// assembled by a test never looks further for a server to launch (the global npx would reach the
// package registry). Tests that exercise those rules set the variables themselves.
//
// The test process also gets a network namespace of its own with only the loopback interface:
// tests of private-network endpoints (fd00::1, 192.168.1.20, printer.local) then fail to connect
// at once instead of sending anything to the machine's real network.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without root: a user namespace that maps only our own ids, which gives the capability to
    // own a network namespace while every file keeps its owner.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

struct TestEnvironment {
  TestEnvironment() {
    if (!isolate_network())
      std::fprintf(stderr, "unit tests: could not give the tests a network namespace of their own; tests of "
                           "private-network endpoints will try to reach those addresses\n");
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
    root_ = root;
  }
  ~TestEnvironment() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

const TestEnvironment environment;

}  // namespace
