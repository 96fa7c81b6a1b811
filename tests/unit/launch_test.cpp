// Locating and launching the server: the composed search path, the five kinds of candidate in
// their order, the checkouts another user could have planted, and what the started process sees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/launch.hpp"
#include "shell_fixture.hpp"
#include "supervision_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using doravik_desktop_lib::server::checkout_roots;
using doravik_desktop_lib::server::compose_search_path;
using doravik_desktop_lib::server::find_executable;
using doravik_desktop_lib::server::has_server_dependencies;
using doravik_desktop_lib::server::launch_server;
using doravik_desktop_lib::server::LaunchCandidate;
using doravik_desktop_lib::server::select_launch_candidate;
using shell_fixture::ScopedEnv;
using supervision_fixture::ScratchDir;

// These are the system directories in the order the composed path ends with. A case whose PATH
// already names one of them must spell its expected list out instead, since that directory then
// stays at its earlier place.
const std::vector<std::string> kSystemTail = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// Joins the parts in order and drops nothing, so an expected list must already be free of
// duplicates when it is written down.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SearchPath, ListsEachDirectoryOnceAtItsFirstPlace) {
  // Without HOME no directory below a home is added, which keeps the expected lists the same on
  // whichever machine runs the test.
  ScopedEnv home("HOME", std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> expected;
  };
  // In the first case the empty pieces vanish, " /c " is trimmed to "/c" and the second "/a" is
  // dropped. "/usr/bin" keeps its fourth place, so the tail adds just "/bin", "/usr/sbin" and
  // "/sbin". In the last case the bad byte in "/x\xff" discards the whole variable: even the
  // well-formed "/y" does not appear.
  const Case cases[] = {
      {"duplicates, empty pieces and /usr/bin from PATH", "/a:/b::/a: /c :/usr/bin:",
       {"/a", "/b", "/c", "/usr/bin", "/opt/homebrew/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin"}},
      {"a trailing slash is another entry", "/usr/bin/",
       concat({{"/usr/bin/", "/opt/homebrew/bin", "/usr/local/bin"}, kSystemTail})},
      {"PATH unset", std::nullopt, concat({{"/opt/homebrew/bin", "/usr/local/bin"}, kSystemTail})},
      {"PATH that is not UTF-8", std::string("/x\xff:/y"), concat({{"/opt/homebrew/bin", "/usr/local/bin"}, kSystemTail})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    auto composed = compose_search_path();
    EXPECT_EQ(composed.entries, c.expected);
    // The string handed on as PATH must hold the same entries in the same order as the list, with
    // a colon between neighbours and none at either end.
    std::string joined;
    for (const auto& e : c.expected) joined += (joined.empty() ? "" : ":") + e;
    EXPECT_EQ(composed.value, joined);
  }
}

// Names are ordered as text, descending, not as version numbers: "v9.11.2" comes before "v20.11.1"
// because '9' is greater than '2', and "v18.20.4" before "v10.0.0" because '8' is greater than
// '0'.
TEST(SearchPath, AddsTheVersionManagerDirectoriesBelowHomeNewestNameFirst) {
  ScratchDir home;
  for (const char* v : {"v18.20.4", "v20.11.1", "v9.11.2"}) home.mkdir(std::string(".nvm/versions/node/") + v + "/bin");
  home.mkdir(".nvm/versions/node/v7.0.0");  // no bin: adds nothing
  home.write(".nvm/versions/node/v99.0.0", "not a directory");
  // The target lies outside the versions directory, so "v10.0.0" can enter the list only by way of
  // the link made next. A linked version directory therefore counts like a real one.
  home.mkdir("elsewhere/v10.0.0/bin");
  fs::create_directory_symlink(home / "elsewhere/v10.0.0", home / ".nvm/versions/node/v10.0.0");

  ScopedEnv env_home("HOME", home.path().string());
  ScopedEnv path("PATH", "/first");
  std::string h = home.path().string();
  auto nvm = [&](const char* v) { return h + "/.nvm/versions/node/" + v + "/bin"; };
  EXPECT_EQ(compose_search_path().entries,
            concat({{"/first", "/opt/homebrew/bin", "/usr/local/bin", h + "/.volta/bin", h + "/.fnm/current/bin",
                     h + "/.asdf/shims", nvm("v9.11.2"), nvm("v20.11.1"), nvm("v18.20.4"), nvm("v10.0.0"),
                     h + "/.local/bin", h + "/.npm-global/bin"},
                    kSystemTail}));
}

// A HOME that is set but empty must behave like an unset one. Joining ".volta/bin" to an empty
// path would give a relative entry, and what that finds depends on the current directory of the
// process.
TEST(SearchPath, AnEmptyHomeAddsNoRelativeDirectories) {
  ScopedEnv home("HOME", "");
  ScopedEnv path("PATH", "/first");
  EXPECT_EQ(compose_search_path().entries, concat({{"/first", "/opt/homebrew/bin", "/usr/local/bin"}, kSystemTail}));
}

TEST(FindExecutable, TakesTheFirstRegularFileWithoutLookingAtPermissions) {
  ScratchDir dir;
  dir.mkdir("a/node");  // a directory of that name is no executable
  // Mode 0644 makes this a file that cannot be executed, yet it is the expected hit below. Such a
  // file is turned down when it is launched, not while it is looked for.
  dir.write("b/node", "", 0644);
  dir.write("c/node", "#!/bin/sh\n", 0755);
  fs::create_symlink(dir / "c/node", dir.mkdir("d") / "node");
  std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(), d = (dir / "d").string();

  // "a" is passed over because its "node" is a directory, and "b" wins over the executable in "c"
  // because it comes earlier.
  EXPECT_EQ(find_executable("node", a + ":" + b + ":" + c), dir / "b/node");
  // Empty and blank pieces must be skipped. Taken as a directory, an empty piece would make the
  // lookup depend on the current directory.
  EXPECT_EQ(find_executable("node", "::  :" + a + ":" + c), dir / "c/node");
  // A link to a regular file counts, and the result is the path of the link, not of its target in
  // "c".
  EXPECT_EQ(find_executable("node", d), dir / "d/node");
  EXPECT_EQ(find_executable("node", a), std::nullopt);
  EXPECT_EQ(find_executable("node", ""), std::nullopt);
  // Pieces are joined as written: blanks around a directory make it another directory.
  EXPECT_EQ(find_executable("node", " " + c), std::nullopt);
}

TEST(ServerDependencies, NeedBothPackagesAsDirectoriesInOneAncestor) {
  ScratchDir dir;
  fs::path entry = dir.write("app/dist/server/index.js", "");
  EXPECT_FALSE(has_server_dependencies(entry));
  dir.mkdir("app/node_modules/express");
  EXPECT_FALSE(has_server_dependencies(entry));
  // The name exists now but as a file, so a check for mere existence would wrongly succeed at this
  // point.
  dir.write("app/node_modules/ws", "a file, not a package");
  EXPECT_FALSE(has_server_dependencies(entry));
  // The nearer app/node_modules stays incomplete, with a directory for express and a file for ws.
  // It must not end the walk, because the complete pair sits one level higher.
  dir.mkdir("node_modules/express");
  dir.mkdir("node_modules/ws");
  EXPECT_TRUE(has_server_dependencies(entry));  // found further up
}

// The directories from `dir` up to the root, at most `limit`.
std::vector<fs::path> walk_up(fs::path dir, size_t limit) {
  std::vector<fs::path> out;
  // The root is its own parent, so without the break it would be repeated until the limit is
  // reached. The check follows the push so that the root itself is included: "/usr/bin" with limit
  // 8 gives "/usr/bin", "/usr" and "/".
  for (; out.size() < limit; dir = dir.parent_path()) {
    out.push_back(dir);
    if (dir == dir.root_path()) break;
  }
  return out;
}

TEST(CheckoutRoots, TheBuildTimeRootOnlyForTheBinaryInItsBuildDirectory) {
  // Paths are compared by their spelling, so the "/../.." must come back from checkout_roots
  // unresolved for the lists to be equal.
  const fs::path build_time_root = DORAVIK_TEST_SOURCE_DIR "/../..";
  const fs::path build_dir = DORAVIK_TEST_BUILD_OUTPUT_DIR;
  ScratchDir scratch;
  // The build directory reached through a link is still the build directory.
  fs::create_directory_symlink(build_dir, scratch / "build-link");

  struct Case {
    const char* what;
    std::optional<fs::path> exe;
    // True when the build-time root is expected in front of the directories found by walking up.
    bool build_time_root;
  } cases[] = {
      {"the binary where the build put it", build_dir / "doravik-desktop", true},
      {"the same directory through a link", scratch / "build-link" / "doravik-desktop", true},
      {"an installed copy", fs::path("/usr/bin/doravik-desktop"), false},
      {"a copy under another prefix", scratch / "prefix/bin/doravik-desktop", false},
      {"a program in a directory below the build's", build_dir / "tests" / "unit_tests", false},
      {"an executable that cannot say where it is", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> expected;
    if (c.build_time_root) expected.push_back(build_time_root);
    if (c.exe) {
      // The cap of 8 covers the whole list. When the build-time root takes one place, 7 are left
      // for the walk; otherwise the walk may fill all 8. Without a known executable the list stays
      // empty.
      for (const fs::path& dir : walk_up(c.exe->parent_path(), 8 - expected.size())) expected.push_back(dir);
    }
    EXPECT_EQ(checkout_roots(c.exe), expected);
  }
}

TEST(CheckoutRoots, WalkUpFromTheRunningExecutable) {
  // The test program does not run from the directory the build put the shell in.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  // With no argument the function finds the executable itself. The result has to equal the plain
  // walk, so the build-time root must be absent here.
  EXPECT_EQ(checkout_roots(), walk_up(exe.parent_path(), 8));
}

// A scratch tree with every kind of candidate, each one switched on by its test.
class Candidates : public ::testing::Test {
 protected:
  // Sets up node but none of the other candidates. Node and the tools live in separate directories
  // so that a test can take node away by passing tools_dir_ alone as the search path. The tools
  // directory starts empty, and without a resource directory there is no bundled copy to find.
  void SetUp() override {
    ASSERT_TRUE(shell_.ok());
    node_dir_ = tree_.mkdir("node-bin");
    tree_.write("node-bin/node", "#!/bin/sh\n", 0755);
    tools_dir_ = tree_.mkdir("tools");
    path_ = node_dir_.string() + ":" + tools_dir_.string();
    shell_.backend().set_resource_dir(std::nullopt);
  }

  // Writes a server script below `root` and returns its path. Without dependencies the same tree
  // serves to show which kinds of candidate insist on node_modules and which do not.
  fs::path make_server(const std::string& root, bool with_deps = true) {
    fs::path entry = tree_.write(root + "/dist/server/index.js", "// server\n");
    if (with_deps) {
      tree_.mkdir(root + "/node_modules/express");
      tree_.mkdir(root + "/node_modules/ws");
    }
    return entry;
  }

  // Runs the selection with the fixture's search path unless another is given. The default of no
  // roots keeps the checkouts of the machine running the test out of the result.
  fw::Result<LaunchCandidate> select(std::vector<fs::path> roots = {}, std::optional<std::string> path = {}) {
    return select_launch_candidate(shell_.app(), path.value_or(path_), "4242", roots);
  }

  shell_fixture::Shell shell_;
  ScratchDir tree_;
  fs::path node_dir_, tools_dir_;
  std::string path_;
  // Both variables are pinned because they steer the selection: a custom entry set by the
  // developer would win over the other candidates, and HOME becomes the working directory of the
  // global command and of npx. A test that needs other values puts its own ScopedEnv on top.
  ScopedEnv entry_{"DORAVIK_SERVER_ENTRY", std::nullopt};
  ScopedEnv home_{"HOME", "/home/someone"};
};

// These arguments end the command line of each kind of candidate. They follow the script path or
// the package name, and for the global command they are the whole list.
const std::vector<std::string> kNodeArgsTail = {"--no-open", "--port", "4242"};

TEST_F(Candidates, ACustomEntryRunsWithNodeFromItsCheckout) {
  fs::path entry = make_server("custom", /*with_deps=*/false);
  // The blanks around the value must be trimmed, otherwise no file of that name would exist and
  // the entry would be ignored.
  ScopedEnv set("DORAVIK_SERVER_ENTRY", "  " + entry.string() + "\t");
  auto c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->program, node_dir_ / "node");
  EXPECT_EQ(c->args, concat({{entry.string()}, kNodeArgsTail}));
  // The working directory is the checkout, two levels above the script's own directory:
  // custom/dist/server/index.js starts in "custom". The missing node_modules does not matter for
  // an entry the user named explicitly.
  EXPECT_EQ(c->working_dir, tree_ / "custom");
  EXPECT_EQ(c->label, "custom server entry");
  EXPECT_EQ(c->time_limit, 15u);
  EXPECT_EQ(c->start_message, std::nullopt);
}

TEST_F(Candidates, ARelativeCustomEntryIsResolvedBeforeTheDirectoryChanges) {
  make_server("rel");
  std::error_code ec;
  fs::path old_cwd = fs::current_path();
  // The relative value is meant from this directory, but the server is started in tree/rel. Passed
  // on unresolved, it would be looked up as rel/rel/dist/server/index.js.
  fs::current_path(tree_.path());
  ScopedEnv set("DORAVIK_SERVER_ENTRY", "rel/dist/server/index.js");
  auto c = select();
  // The directory is put back before the first ASSERT, because a failing ASSERT returns at once
  // and would leave later tests running in a scratch directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->args[0], (tree_ / "rel/dist/server/index.js").string());
  EXPECT_EQ(c->working_dir, tree_ / "rel");
}

// An entry that exists but cannot be run is an error, not a reason to move on. The global command
// and npx are both in place here, and neither may silently replace the server the user asked for.
TEST_F(Candidates, ACustomEntryWithoutNodeEndsTheSearch) {
  fs::path entry = make_server("custom");
  tree_.write("tools/doravik", "", 0755);
  tree_.write("tools/npx", "", 0755);
  ScopedEnv set("DORAVIK_SERVER_ENTRY", entry.string());
  auto c = select({}, tools_dir_.string());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Node.js (>=18) was not found in PATH to launch DORAVIK_SERVER_ENTRY.");
}

TEST_F(Candidates, AnUnusableCustomEntryIsIgnored) {
  tree_.write("tools/npx", "", 0755);
  // The values stand for four ways to be unusable: empty, blank, a missing file, and a directory
  // where a script is needed. With no `doravik` in the tools directory, npx is the candidate left
  // over.
  for (std::string value : {std::string(""), std::string(" \t "), (tree_ / "missing.js").string(), tree_.path().string()}) {
    SCOPED_TRACE(value);
    ScopedEnv set("DORAVIK_SERVER_ENTRY", value);
    auto c = select();
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->label, "npx @doravik/cli");
  }
}

TEST_F(Candidates, TheBundledCopyNeedsItsDependenciesAndNode) {
  tree_.write("tools/doravik", "", 0755);
  fs::path resources = tree_.mkdir("resources");
  shell_.backend().set_resource_dir(resources);

  // Node is on the search path here, so the missing packages alone explain why this copy loses to
  // the global command.
  make_server("resources/server", /*with_deps=*/false);
  auto c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->label, "global Doravik CLI");  // passed over: no dependencies anywhere above it

  // The old copy must go first. The next call puts node_modules into "resources", which is also an
  // ancestor of "resources/server", so the copy there would suddenly have its dependencies and
  // win.
  fs::remove_all(resources / "server");
  fs::path plain = make_server("resources");
  c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->label, "bundled Doravik server");
  EXPECT_EQ(c->args, concat({{plain.string()}, kNodeArgsTail}));
  EXPECT_EQ(c->working_dir, resources);

  // Both in place: the copy below "server" comes first, started in its own checkout.
  fs::path nested = make_server("resources/server");
  c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->args[0], nested.string());
  EXPECT_EQ(c->working_dir, resources / "server");

  // Without node the bundled copy cannot run; the global command is next.
  c = select({}, tools_dir_.string());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->label, "global Doravik CLI");
}

TEST_F(Candidates, ACheckoutRootStartsTheServerInThatRoot) {
  make_server("one", /*with_deps=*/false);
  fs::path entry = make_server("two");
  // The roots are tried in order: "missing" holds no script, "one" has a script but no packages,
  // and "two" is the first that has both.
  auto c = select({tree_ / "missing", tree_ / "one", tree_ / "two"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->program, node_dir_ / "node");
  EXPECT_EQ(c->args, concat({{entry.string()}, kNodeArgsTail}));
  EXPECT_EQ(c->working_dir, tree_ / "two");
  EXPECT_EQ(c->label, "local Doravik checkout");
  EXPECT_EQ(c->time_limit, 15u);
}

TEST_F(Candidates, ACheckoutOthersCouldHavePlantedIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  tree_.write("tools/doravik", "", 0755);
  struct Case {
    const char* name;
    // Changes one owner or mode in an otherwise acceptable checkout, so that each case tests a
    // single rule.
    std::function<void(const fs::path& root)> spoil;
  };
  // The sticky bit does not excuse a world-writable root: it limits deleting and renaming, but
  // others can still create files there. The later cases show that the group, the script, its
  // directory and the packages are examined as well, not just the root.
  const Case cases[] = {
      {"world-writable root", [](const fs::path& r) { ::chmod(r.c_str(), 0777); }},
      {"world-writable root with the sticky bit", [](const fs::path& r) { ::chmod(r.c_str(), 01777); }},
      {"root owned by another user", [](const fs::path& r) { (void)::chown(r.c_str(), 65534, 65534); }},
      {"root writable by another group",
       [](const fs::path& r) {
         (void)::chown(r.c_str(), 0, 65534);
         ::chmod(r.c_str(), 0775);
       }},
      {"script owned by another user",
       [](const fs::path& r) { (void)::chown((r / "dist/server/index.js").c_str(), 65534, 65534); }},
      {"world-writable script directory", [](const fs::path& r) { ::chmod((r / "dist/server").c_str(), 0777); }},
      {"dependency planted by another user",
       [](const fs::path& r) { (void)::chown((r / "node_modules/express").c_str(), 65534, 65534); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case gives it an untouched tree, so damage from an earlier case cannot
    // decide a later one.
    std::string name = "checkout" + std::to_string(n++);
    make_server(name);
    fs::path root = tree_ / name;
    // The checkout has to be accepted before it is spoiled. Otherwise the global command chosen
    // afterwards would prove nothing about the change.
    ASSERT_EQ(select({root})->label, "local Doravik checkout");
    c.spoil(root);
    auto chosen = select({root});
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen->label, "global Doravik CLI");
  }
}

TEST_F(Candidates, ACheckoutBelowASharedStickyDirectoryIsStillOurs) {
  // Here the sticky, world-writable directory is the parent, as with /tmp. The bit keeps other
  // users from renaming or replacing a checkout they do not own, so the checkout below remains
  // acceptable.
  fs::path shared = tree_.mkdir("shared");
  ::chmod(shared.c_str(), 01777);
  make_server("shared/mine");
  auto c = select({shared / "mine"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->label, "local Doravik checkout");
}

TEST_F(Candidates, TheExampleServerIsFoundAsABundledCopyAndAsACheckout) {
  fs::path example = fs::path(DORAVIK_TEST_SOURCE_DIR) / "examples/console-server";
  if (!fs::is_directory(example / "node_modules/express")) GTEST_SKIP() << "the example server is not installed";
  fs::path entry = example / "dist/server/index.js";
  auto checkout = select({example});
  ASSERT_TRUE(checkout.ok()) << checkout.error();
  EXPECT_EQ(checkout->label, "local Doravik checkout");
  EXPECT_EQ(checkout->args[0], entry.string());
  EXPECT_EQ(checkout->working_dir, example);

  // The same tree is now offered both as the resource directory and as a checkout root, and the
  // label shows that the bundled copy is asked first.
  shell_.backend().set_resource_dir(example);
  auto bundled = select({example});
  ASSERT_TRUE(bundled.ok()) << bundled.error();
  EXPECT_EQ(bundled->label, "bundled Doravik server");
  EXPECT_EQ(bundled->args[0], entry.string());
  EXPECT_EQ(bundled->working_dir, example);
}

TEST_F(Candidates, TheGlobalCommandStartsInHome) {
  tree_.write("tools/doravik", "", 0755);
  // With npx present too, the result shows that an installed command is preferred to fetching the
  // package.
  tree_.write("tools/npx", "", 0755);
  auto c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->program, tools_dir_ / "doravik");
  EXPECT_EQ(c->args, kNodeArgsTail);
  EXPECT_EQ(c->working_dir, fs::path("/home/someone"));
  EXPECT_EQ(c->label, "global Doravik CLI");
  EXPECT_EQ(c->time_limit, 15u);

  // This hides the HOME of the fixture until the end of the test. Without a home there is no
  // working directory to name, and the field stays empty rather than becoming an empty path.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(select()->working_dir, std::nullopt);
}

TEST_F(Candidates, NpxGetsMoreTimeAndItsOwnMessage) {
  tree_.write("tools/npx", "", 0755);
  auto c = select();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->program, tools_dir_ / "npx");
  // "--yes" answers the install question npx would otherwise ask, which nobody could answer
  // because the server's stdin is /dev/null. It has to stand before the package name: what follows
  // the name goes to the package's own command.
  EXPECT_EQ(c->args, concat({{"--yes", "@doravik/cli"}, kNodeArgsTail}));
  EXPECT_EQ(c->working_dir, fs::path("/home/someone"));
  EXPECT_EQ(c->label, "npx @doravik/cli");
  EXPECT_EQ(c->time_limit, 45u);
  EXPECT_EQ(c->start_message,
            "Preparing @doravik/cli via npx on 127.0.0.1:4242 (first launch may take a moment)\u2026");
}

// No candidate exists in either half. Whether node is on the search path decides the message: with
// node the advice is to install or build the server, without it to install Node.js first.
TEST_F(Candidates, NothingToStartNamesWhatIsMissing) {
  auto with_node = select();
  ASSERT_FALSE(with_node.ok());
  EXPECT_EQ(with_node.error(),
            "Could not locate the Doravik server (local checkout, global `doravik`, or `npx`). Install "
            "`@doravik/cli` (`npm i -g @doravik/cli`) or run `npm run build` in the repository, then click Retry.");
  auto without_node = select({}, tools_dir_.string());
  ASSERT_FALSE(without_node.ok());
  EXPECT_EQ(without_node.error(),
            "Node.js (>=18) was not found. Install Node.js (https://nodejs.org) and click Retry, or start "
            "`doravik --no-open` manually.");
}

// Returns the whole content, or an empty string if the file cannot be opened, which then shows up
// as a failed comparison in the test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Launch, TheServerSeesItsPortPathAndDesktopFlagAndNothingElseOfTheShell) {
  ScratchDir dir;
  fs::path out = dir / "report";
  // A descriptor the shell holds without close-on-exec must still not reach the server.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which the server gets anew, so a number among
  // them could not show whether a descriptor was inherited.
  ASSERT_GE(leaked, 3);
  // The script redirects its own output into the report, as its stdout is not available to the
  // test. "$$" stays the process id of this shell even inside "$( )", so the links under /proc
  // describe the started process and not a helper. Counting the PORT lines catches an environment
  // that holds the variable twice.
  std::string script = "exec >" + out.string() +
                       "; echo \"args=$0 $*\"; echo \"cwd=$(pwd -P)\"; echo \"PORT=$PORT\"; echo \"PATH=$PATH\";"
                       " echo \"DESKTOP=$DORAVIK_DESKTOP\"; echo \"KEPT=$DORAVIK_TEST_KEPT\";"
                       " echo \"ports=$(env | grep -c '^PORT=')\";"
                       " echo \"stdin=$(readlink /proc/$$/fd/0)\"; echo \"stderr=$(readlink /proc/$$/fd/2)\";"
                       " if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo fd=leaked; else echo fd=closed; fi";
  LaunchCandidate c;
  c.program = "/bin/sh";
  // With "sh -c" the argument after the script becomes $0 and the rest $1 onwards. The "argv0"
  // filler keeps "--no-open" from being taken as $0, and the report shows the complete list.
  c.args = {"-c", script, "argv0", "--no-open", "--port", "4242"};
  c.working_dir = dir.path();
  // The shell's own PORT must be replaced by "4242", while an unrelated variable such as the next
  // one is passed through.
  ScopedEnv port("PORT", "1");
  ScopedEnv kept("DORAVIK_TEST_KEPT", "yes");
  auto process = launch_server(c, "4242", "/only/this:/usr/bin:/bin");
  ::close(leaked);
  ASSERT_TRUE(process.ok()) << process.error();
  // The report is complete only after the process has ended, so it must not be read earlier.
  process->wait();
  EXPECT_EQ(process->exit_status_text(), "exit status: 0");
  // "pwd -P" prints the directory with links resolved, so the expected path has to be resolved
  // too.
  std::string real_dir = fs::canonical(dir.path()).string();
  EXPECT_EQ(read_file(out), "args=argv0 --no-open --port 4242\ncwd=" + real_dir +
                                "\nPORT=4242\nPATH=/only/this:/usr/bin:/bin\nDESKTOP=1\nKEPT=yes\nports=1\n"
                                "stdin=/dev/null\nstderr=/dev/null\nfd=closed\n");
}

TEST(Launch, HowTheProcessEndedNamesEverySignalThatCanEndIt) {
  struct Case {
    int sig;
    const char* name;
  };
  // SIGIO is also SIGPOLL and SIGABRT also SIGIOT; the common names are shown.
  const Case cases[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sends the signal to itself; every one of these ends it by default.
    LaunchCandidate candidate;
    candidate.program = "/bin/sh";
    // The core size limit keeps the signals that dump core from leaving files behind. If a signal
    // failed to end the shell, it would go on to the sleep and exit normally, and the text would
    // not match.
    candidate.args = {"-c", "ulimit -c 0; kill -" + std::to_string(c.sig) + " $$; sleep 5"};
    auto process = launch_server(candidate, "4242", "/usr/bin:/bin");
    ASSERT_TRUE(process.ok()) << process.error();
    process->wait();
    // For SIGKILL this is "signal: 9 (SIGKILL)".
    std::string want = "signal: " + std::to_string(c.sig) + " (" + c.name + ")";
    std::string text = process->exit_status_text();
    // A core dump handed to a pipe ignores the core size limit, so it may still be noted.
    if (text == want + " (core dumped)") text = want;
    EXPECT_EQ(text, want);
  }
  // A real-time signal has no name of its own.
  LaunchCandidate rt;
  rt.program = "/bin/sh";
  // SIGRTMIN is determined at run time by the C library, so the number is computed here and again
  // in the expected text.
  rt.args = {"-c", "kill -" + std::to_string(SIGRTMIN + 2) + " $$; sleep 5"};
  auto process = launch_server(rt, "4242", "/usr/bin:/bin");
  ASSERT_TRUE(process.ok()) << process.error();
  process->wait();
  EXPECT_EQ(process->exit_status_text(), "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST(Launch, RefusalsOfTheSystemComeBackAsTheError) {
  ScratchDir dir;
  LaunchCandidate not_executable;
  // find_executable accepts a file like this one, so the missing permission surfaces only here, as
  // the launch error with the system's text and number.
  not_executable.program = dir.write("node", "#!/bin/sh\n", 0644);
  auto refused = launch_server(not_executable, "4242", "/usr/bin");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");

  LaunchCandidate no_dir;
  // The program itself exists, so the error can come only from the working directory. A failure to
  // enter it is reported by launch_server and not as a process that started and ended early.
  no_dir.program = "/bin/true";
  no_dir.working_dir = dir / "gone";
  auto missing = launch_server(no_dir, "4242", "/usr/bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
