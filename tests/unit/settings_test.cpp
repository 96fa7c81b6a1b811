// The settings file: what the reader accepts, the writer's exact bytes, where the file lives, and
// that a write which cannot finish leaves the previous file whole.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/settings.hpp"
#include "temp_home.hpp"

namespace {

using doravik_desktop_lib::default_desktop_config;
using doravik_desktop_lib::desktop_config_path;
using doravik_desktop_lib::load_desktop_config;
using doravik_desktop_lib::parse_desktop_config;
using doravik_desktop_lib::PersistedDesktopConfig;
using doravik_desktop_lib::save_desktop_config;
using doravik_desktop_lib::serialize_desktop_config;

// Serves both as input and as expected output: indentation, key order and the final newline are
// the writer's own, so a load and save can be compared byte for byte.
constexpr const char* kLanExample =
    "{\n"
    "  \"globalShortcut\": \"CommandOrControl+Shift+S\",\n"
    "  \"serverHost\": \"192.168.1.20\",\n"
    "  \"serverPort\": 4141\n"
    "}\n";

// An omitted host or port means the field is absent, which differs from a port of 0: that one is
// present and gets written.
PersistedDesktopConfig config(std::string shortcut, std::optional<std::string> host = std::nullopt,
                              std::optional<uint16_t> port = std::nullopt) {
  return {std::move(shortcut), std::move(host), port};
}

const PersistedDesktopConfig kDefault = default_desktop_config();

// Nothing means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps the bytes as they are.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ReadCase {
  std::string text;
  std::optional<PersistedDesktopConfig> expected;  // nothing: unreadable
};

TEST(SettingsReader, AcceptsAndRefusesByTheFileRules) {
  // 100,000 nested arrays inside an unknown member. A reader that recursed once per level while
  // skipping it could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const ReadCase cases[] = {
      {"{}", kDefault},
      {" \t\r\n{}\n\n  \t", kDefault},
      {"{\"globalShortcut\": \"\"}", config("")},
      {"{\"globalShortcut\": \"Alt+K\", \"serverHost\": \"localhost\", \"serverPort\": 9000}",
       config("Alt+K", "localhost", 9000)},
      {kLanExample, config("CommandOrControl+Shift+S", "192.168.1.20", 4141)},
      {"{\"serverPort\": 0}", config(kDefault.global_shortcut, std::nullopt, 0)},
      {"{\"serverPort\": 65535}", config(kDefault.global_shortcut, std::nullopt, 65535)},
      {"{\"globalShortcut\": \"Alt+K\", \"serverHost\": null, \"serverPort\": null}", config("Alt+K")},
      {"{\"other\": 1, \"other\": [2], \"globalShortcut\": \"X\"}", config("X")},
      {"{\"extra\": {\"a\": [1, -2.5e+3, {\"b\": null}], \"c\": \"\\u00e9\\ud800\"}, \"serverPort\": 80}",
       config(kDefault.global_shortcut, std::nullopt, 80)},
      {"{\"deep\": " + deep + ", \"globalShortcut\": \"D\"}", config("D")},
      {"{\"global\\u0053hortcut\": \"Escaped+Key\"}", config("Escaped+Key")},
      {"{\"GlobalShortcut\": \"Ignored\"}", kDefault},
      {"{\"globalShortcut\": \"q\\\"b\\\\s\\/n\\n\\u00e9\\ud83d\\ude00\"}", config("q\"b\\s/n\n\u00e9\U0001F600")},
      {"[]", kDefault},
      {"[\"Alt+K\"]", config("Alt+K")},
      {"[\"Alt+K\", null]", config("Alt+K")},
      {"[\"Alt+K\", \"192.168.1.20\", 4141]", config("Alt+K", "192.168.1.20", 4141)},

      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{\"globalShortcut\": null}", std::nullopt},
      {"{\"globalShortcut\": 5}", std::nullopt},
      {"{\"serverHost\": 5}", std::nullopt},
      {"{\"serverPort\": 4141.0}", std::nullopt},
      {"{\"serverPort\": 4e3}", std::nullopt},
      {"{\"serverPort\": 65536}", std::nullopt},
      {"{\"serverPort\": 99999999999999999999}", std::nullopt},
      {"{\"serverPort\": -1}", std::nullopt},
      {"{\"serverPort\": -0}", std::nullopt},
      {"{\"serverPort\": 04141}", std::nullopt},
      {"{\"serverPort\": \"4141\"}", std::nullopt},
      {"{\"serverHost\": \"a\", \"serverHost\": \"b\"}", std::nullopt},
      {"{\"serverPort\": null, \"serverPort\": null}", std::nullopt},
      {"{\"globalShortcut\": \"A\", \"global\\u0053hortcut\": \"B\"}", std::nullopt},
      {"{\"globalShortcut\": \"A\",}", std::nullopt},
      {"{\"extra\": [1,}", std::nullopt},
      {"{\"extra\": tru}", std::nullopt},
      {"{\"extra\": 01}", std::nullopt},
      {"{\"extra\": \"\\x\"}", std::nullopt},
      {"{\"globalShortcut\": \"tab\there\"}", std::nullopt},
      {"{\"globalShortcut\": \"\xFF\"}", std::nullopt},
      {"{\"other\": \"\xC3\"}", std::nullopt},
      {"{\"globalShortcut\": \"\\ud800\"}", std::nullopt},
      {"{\"globalShortcut\": \"A\"", std::nullopt},
      {"[null]", std::nullopt},
      {"[\"A\", null, null, null]", std::nullopt},
      {"[\"A\", \"h\", 4141.5]", std::nullopt},
      {"null", std::nullopt},
      {"\"CommandOrControl+Shift+S\"", std::nullopt},
      {"4141", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_desktop_config(c.text);
    // The deeply nested case is over 200,000 characters long, so a failure message shows only the
    // first 80.
    const std::string shown = c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text;
    // Fatal, because the checks below dereference c.expected whenever the reader gave a result.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << shown;
    if (got) {
      EXPECT_EQ(got->global_shortcut, c.expected->global_shortcut) << shown;
      EXPECT_EQ(got->server_host, c.expected->server_host) << shown;
      EXPECT_EQ(got->server_port, c.expected->server_port) << shown;
    }
  }
}

TEST(SettingsWriter, WritesTheExactLayoutAndLeavesAbsentFieldsOut) {
  EXPECT_EQ(serialize_desktop_config(config("CommandOrControl+Shift+S", "192.168.1.20", 4141)), kLanExample);
  EXPECT_EQ(serialize_desktop_config(kDefault), "{\n  \"globalShortcut\": \"CommandOrControl+Shift+S\"\n}\n");
  // An empty shortcut and port 0 are values, not absences, so both are written.
  EXPECT_EQ(serialize_desktop_config(config("", std::nullopt, 0)),
            "{\n  \"globalShortcut\": \"\",\n  \"serverPort\": 0\n}\n");
  EXPECT_EQ(serialize_desktop_config(config("a\"b\\c/d\x01\x1f\b\t\n\f\r\u00e9\x7f", "h")),
            "{\n  \"globalShortcut\": \"a\\\"b\\\\c/d\\u0001\\u001f\\b\\t\\n\\f\\r\u00e9\x7f\",\n"
            "  \"serverHost\": \"h\"\n}\n");
}

TEST(SettingsWriter, WritesWhatTheReaderReadsBack) {
  // Covers both sides of presence for host and port, the port values 1 and 65535, and characters
  // that must be escaped on the way out and restored on the way in.
  for (const auto& c : {kDefault, config(""), config("x\"\\\n\x02", "::1", 1), config("K", std::nullopt, 65535)}) {
    auto back = parse_desktop_config(serialize_desktop_config(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
}

TEST(SettingsPath, JoinsHomeWithExactlyOneSeparator) {
  TempHome home;  // restores HOME afterwards
  // An empty HOME still counts as set and gives a relative path; only an unset one gives no path.
  // Bytes that are not valid UTF-8 pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u", "/home/u/.vandu/desktop.json"},
      {"/home/u/", "/home/u/.vandu/desktop.json"},
      {"/", "/.vandu/desktop.json"},
      {"", ".vandu/desktop.json"},
      {"/tmp/\xFF\xFE", "/tmp/\xFF\xFE/.vandu/desktop.json"},
  };
  for (auto [value, expected] : cases) {
    setenv("HOME", value, 1);
    auto path = desktop_config_path();
    ASSERT_TRUE(path.has_value()) << value;
    // Compares the raw text, because comparing path objects ignores repeated separators and would
    // let "/home/u//.vandu" pass.
    EXPECT_EQ(path->native(), expected);
  }
  unsetenv("HOME");
  EXPECT_FALSE(desktop_config_path().has_value());
}

TEST(SettingsFile, WithoutHomeReadsDefaultsAndWritesNothing) {
  TempHome home;
  unsetenv("HOME");
  EXPECT_EQ(load_desktop_config(), kDefault);
  EXPECT_TRUE(save_desktop_config(config("Alt+K")).ok());  // must not crash or write anywhere
  // HOME points to the temporary folder again before the check that no settings file appeared
  // there.
  setenv("HOME", home.dir().c_str(), 1);
  EXPECT_FALSE(home.read_config().has_value());
}

TEST(SettingsFile, FirstWriteCreatesTheDirectoryAndFileWithUmaskPermissions) {
  TempHome home;
  EXPECT_EQ(load_desktop_config(), kDefault);
  // With mask 027 a new file asked for as 0666 ends up 0640, and a directory asked for as 0777
  // ends up 0750. The mask belongs to the whole process, so it is put back right after the save.
  mode_t old_mask = umask(027);
  ASSERT_TRUE(save_desktop_config(config("Alt+K")).ok());
  umask(old_mask);
  ASSERT_EQ(home.read_config(), serialize_desktop_config(config("Alt+K")));
  struct stat st {};
  ASSERT_EQ(stat(home.config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(home.config_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Nothing but the file itself is left in the directory.
  size_t entries = 0;
  // Counts the entries; a temporary file left over from the write would make it two.
  for (auto& e : std::filesystem::directory_iterator(home.config_file().parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsFile, ReadsTheLanExampleAndWritesItBackByteForByte) {
  TempHome home;
  home.write_config(kLanExample);
  auto loaded = load_desktop_config();
  EXPECT_EQ(loaded, config("CommandOrControl+Shift+S", "192.168.1.20", 4141));
  ASSERT_TRUE(save_desktop_config(loaded).ok());
  EXPECT_EQ(home.read_config(), kLanExample);
}

TEST(SettingsFile, AnUnreadableFileGivesDefaultsAndIsReplacedByTheNextWrite) {
  TempHome home;
  // Only the port is malformed, yet the whole file is refused: the shortcut and host beside it are
  // not used either.
  const std::string typo = "{\"globalShortcut\": \"Alt+K\", \"serverHost\": \"localhost\", \"serverPort\": 4141.0}";
  home.write_config(typo);
  auto loaded = load_desktop_config();
  EXPECT_EQ(loaded, kDefault);
  loaded.global_shortcut = "Ctrl+J";
  ASSERT_TRUE(save_desktop_config(loaded).ok());
  EXPECT_EQ(home.read_config(), "{\n  \"globalShortcut\": \"Ctrl+J\"\n}\n");
  // The hand-edited bytes are kept beside it, and a readable file is replaced without a copy.
  EXPECT_EQ(read_file(home.config_file().string() + ".unreadable"), typo);
  // The file on disk is readable by now, so this save must leave the .unreadable copy alone.
  // Copying here would replace the hand-edited text with the Ctrl+J file.
  ASSERT_TRUE(save_desktop_config(config("Alt+L")).ok());
  EXPECT_EQ(read_file(home.config_file().string() + ".unreadable"), typo);
}

TEST(SettingsFile, UnknownMembersAreGoneAfterTheNextWrite) {
  TempHome home;
  // Loading keeps just the three known fields, so theme is lost on the way through. The default
  // shortcut, which this file lacks, is written out explicitly.
  home.write_config("{\"theme\": {\"dark\": true}, \"serverPort\": 5000}");
  ASSERT_TRUE(save_desktop_config(load_desktop_config()).ok());
  EXPECT_EQ(home.read_config(), "{\n  \"globalShortcut\": \"CommandOrControl+Shift+S\",\n  \"serverPort\": 5000\n}\n");
}

TEST(SettingsFile, ADirectoryAtThePathReadsAsDefaultsAndIsNotReplaced) {
  TempHome home;
  std::filesystem::create_directories(home.config_file());
  EXPECT_EQ(load_desktop_config(), kDefault);
  // The save must fail and leave the directory standing, with the system's reason at the end of
  // the message.
  auto saved = save_desktop_config(config("Alt+K"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not save settings to " + home.config_file().string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(home.config_file()));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home.config_file().parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// Runs `body` in a child process and gives its exit code; a child that does not finish in 15 s
// (a read that blocks, say) is killed and fails the test.
template <class Body>
int in_child(Body body) {
  // The child works on a copy of the process, so the limits, signal settings and mounts that a
  // body changes do not reach the test run. Failed expectations inside it do not reach the parent
  // either; only the exit code does.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // SIGALRM ends a stuck child after 10 seconds, before the parent's 15-second deadline. It then
    // counts as killed by a signal and fails the check below.
    alarm(10);
    // _exit skips the exit handlers and does not flush the output buffers copied from the parent,
    // whose text would otherwise appear twice.
    _exit(body());
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls without blocking, so that the deadline can be checked between looks.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Waits once more after the kill, so that no zombie is left behind.
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not finish";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  // Exit codes lie between 0 and 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs save_desktop_config in a child whose file size limit stops the write after `limit` bytes,
// as a full disk would. SIGXFSZ is ignored so the write fails with EFBIG instead of killing it.
void save_with_file_size_limit(const PersistedDesktopConfig& c, rlim_t limit) {
  int code = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    // Code 2 tells a limit that could not be set from a run that went through; without the limit
    // the test would prove nothing.
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    (void)save_desktop_config(c);
    // Returns 0 whether or not the save succeeded. The callers judge by the file that is left.
    return 0;
  });
  ASSERT_EQ(code, 0);
}

TEST(SettingsFile, AWriteThatStopsPartWayLeavesThePreviousFileWhole) {
  TempHome home;
  home.write_config(kLanExample);
  // The 200-character shortcut alone exceeds the 32 bytes allowed, so the write is sure to be cut
  // short. Writing over the old file directly would leave it truncated; keeping it whole takes a
  // separate file that replaces it only once complete.
  save_with_file_size_limit(config(std::string(200, 'K'), "localhost", 9000), 32);
  EXPECT_EQ(home.read_config(), kLanExample);
  EXPECT_EQ(load_desktop_config(), config("CommandOrControl+Shift+S", "192.168.1.20", 4141));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home.config_file().parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "the partial temporary file was left behind";

  // The same limit is no obstacle to a write that fits.
  save_with_file_size_limit(config("Alt+K"), 4096);
  EXPECT_EQ(home.read_config(), serialize_desktop_config(config("Alt+K")));
}

TEST(SettingsFile, AWriteThroughALinkReplacesTheLinkedFileAndKeepsItsMode) {
  TempHome home;
  // A dotfile setup: desktop.json is a relative link into another directory.
  std::filesystem::create_directories(home.dir() / "dotfiles");
  // The folder must exist before the link can be created in it.
  std::filesystem::create_directories(home.config_file().parent_path());
  const auto real = home.dir() / "dotfiles" / "desktop.json";
  std::ofstream(real) << kLanExample;
  // Mode 0600 is stricter than what a common umask such as 022 gives a new file (0644), so a
  // replacement that forgot to copy the mode would show.
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory, so the writer has to join it to .vandu to reach dotfiles.
  std::filesystem::create_symlink("../dotfiles/desktop.json", home.config_file());

  ASSERT_TRUE(save_desktop_config(config("Alt+K", "192.168.1.20", 4141)).ok());
  // Renaming a new file onto the link itself would turn it into a regular file and leave the one
  // in dotfiles stale.
  EXPECT_TRUE(std::filesystem::is_symlink(home.config_file()));
  EXPECT_EQ(read_file(real.string()), serialize_desktop_config(config("Alt+K", "192.168.1.20", 4141)));
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  // The wider mask also takes in the set-user-ID, set-group-ID and sticky bits, so none of them
  // may appear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else appeared in either directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_file().parent_path()), {}), 1);

  // A dangling link: the first write creates the file it names.
  std::filesystem::remove(real);
  // The link now names a file that does not exist. The save must create it in dotfiles and still
  // keep the link.
  ASSERT_TRUE(save_desktop_config(config("Alt+M")).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(home.config_file()));
  EXPECT_EQ(read_file(real.string()), serialize_desktop_config(config("Alt+M")));
}

TEST(SettingsFile, WhatIsNoRegularFileOrTooLargeReadsAsDefaultsWithoutBlocking) {
  TempHome home;
  std::filesystem::create_directories(home.config_file().parent_path());
  // Valid JSON with 5,242,880 bytes of padding and a shortcut that is not the default. Getting the
  // defaults back shows it was refused for its size, not for its syntax.
  const std::string huge = "{\"globalShortcut\": \"Alt+K\", \"pad\": \"" + std::string(5u << 20, 'x') + "\"}";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(home.config_file().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", home.config_file()); }},
      {"a 5 MiB file", [&] { home.write_config(huge); }},
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // the reader must notice both. The large file has to stay the last case, because the save after
  // the loop works on it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case made. On a link this removes the link itself, not the device
    // behind it.
    std::filesystem::remove(home.config_file());
    c.make();
    // In a child with a memory limit, so a reader that blocks or reads without end fails instead
    // of hanging the suite or exhausting the machine. (AddressSanitizer's shadow memory cannot
    // live under an address-space limit; there the child's alarm alone bounds it.)
    EXPECT_EQ(in_child([] {
#ifndef __SANITIZE_ADDRESS__
                // 1u << 30 is 1 GiB of address space: ample for the 5 MiB case, but soon used up
                // by a read without end.
                rlimit rl{1u << 30, 1u << 30};
                setrlimit(RLIMIT_AS, &rl);
#endif
                return load_desktop_config() == default_desktop_config() ? 0 : 1;
              }),
              0);
  }
  // The large file is set aside whole before a write replaces it; a device behind a link is refused.
  ASSERT_TRUE(save_desktop_config(config("Alt+K")).ok());
  EXPECT_EQ(read_file(home.config_file().string() + ".unreadable"), huge);
  // Removes the file just saved, so that the link can take its place.
  std::filesystem::remove(home.config_file());
  std::filesystem::create_symlink("/dev/zero", home.config_file());
  EXPECT_FALSE(save_desktop_config(config("Alt+K")).ok());
  // The refused save must leave the link in place, neither replaced nor set aside.
  EXPECT_TRUE(std::filesystem::is_symlink(home.config_file()));
}

TEST(SettingsFile, TemporaryFilesOfAKilledWriteAreRemovedByTheNextWrite) {
  TempHome home;
  home.write_config(kLanExample);
  // Yields a pid that no longer belongs to a running process: the child exits at once and is
  // waited for.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Without this wait the child would stay a zombie, its pid would still exist, and its file could
  // pass for a write under way.
  waitpid(gone, nullptr, 0);
  const std::string base = home.config_file().string();
  // The name carries the writer's pid and then a number. The next save uses the pid to tell an
  // abandoned file from a live one, so this one goes and the one for pid 1 stays.
  const std::string stale = base + ".tmp-" + std::to_string(gone) + "-3";
  const std::string live = base + ".tmp-1-0";   // pid 1 runs: maybe a write under way
  const std::string other = base + ".tmp-notes";  // not one of ours
  for (const auto& p : {stale, live, other}) std::ofstream(p) << "{";

  ASSERT_TRUE(save_desktop_config(config("Alt+K")).ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(SettingsFile, AFolderWhereNothingCanBeWrittenGivesAnError) {
  TempHome home;
  home.write_config(kLanExample);
  // A read-only bind mount of the settings folder, in a mount namespace of the child's own.
  const std::string folder = home.config_file().parent_path().string();
  // Each exit code names its step: 10 to 13 a failed namespace or mount call, which needs
  // privileges, 1 a save that wrongly succeeded, and 2 an error with another text.
  int code = in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 10;
    // Makes the mounts private first; with shared propagation the read-only mount could spread
    // back to the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    // Binding the folder onto itself makes it a mount point of its own, so the next call can make
    // just this folder read-only. That takes a second call because the first bind ignores the
    // read-only flag.
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 13;
    auto saved = save_desktop_config(config("Alt+K"));
    if (saved.ok()) return 1;
    return saved.error() == "Could not save settings to " + home.config_file().string() + ": Read-only file system"
               ? 0
               : 2;
  });
  EXPECT_EQ(code, 0);
  // The parent reads through its own mounts and finds the previous settings unchanged.
  EXPECT_EQ(home.read_config(), kLanExample);
}

}  // namespace
