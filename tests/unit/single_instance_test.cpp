// The single-instance channel over a real Unix socket: hand-over, stale sockets, the private
// directory and the peer check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_core.hpp"

namespace fs = std::filesystem;
using fw::detail::SingleInstanceChannel;

namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> messages;

  auto callback() {
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lock(mutex);
      messages.emplace_back(std::move(argv), std::move(cwd));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

class SingleInstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-single-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    identifier_ = "dev.fw.test-" + std::to_string(getpid());
  }
  void TearDown() override {
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(tmp_fallback(), ec);
  }
  fs::path dir() const { return root_ / identifier_; }
  fs::path tmp_fallback() const { return fs::path("/tmp") / (identifier_ + "-root"); }

  std::unique_ptr<SingleInstanceChannel> primary(Received& received) {
    bool handed_over = true;
    auto ch = SingleInstanceChannel::acquire(identifier_, {"first"}, "/", received.callback(), &handed_over);
    EXPECT_TRUE(ch.ok()) << (ch.ok() ? "" : ch.error());
    EXPECT_FALSE(handed_over);
    return ch.ok() ? std::move(*ch) : nullptr;
  }

  fs::path root_;
  std::optional<std::string> saved_runtime_;
  std::string identifier_;
};

TEST_F(SingleInstanceChannelTest, ASecondLaunchHandsItsArgumentsAndDirectoryToTheFirst) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  bool handed_over = false;
  std::vector<std::string> argv = {"/usr/bin/app", "--flag", "ünïcode", ""};
  auto second = SingleInstanceChannel::acquire(identifier_, argv, "/some/where", nullptr, &handed_over);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(handed_over);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.messages[0].first, argv);
  EXPECT_EQ(received.messages[0].second, "/some/where");

  // Later launches keep reaching it.
  ASSERT_TRUE(SingleInstanceChannel::acquire(identifier_, {"third"}, "/", nullptr, &handed_over).ok());
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(received.wait_for(2));
}

TEST_F(SingleInstanceChannelTest, ASocketLeftByACrashedInstanceIsReplaced) {
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  // What a killed instance leaves: a socket file that nobody listens on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir() / "instance.sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(path));

  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  bool handed_over = false;
  ASSERT_TRUE(SingleInstanceChannel::acquire(identifier_, {"again"}, "/", nullptr, &handed_over).ok());
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceChannelTest, TheNextLaunchBecomesThePrimaryOnceTheFirstHasEnded) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  first.reset();
  Received later;
  auto second = primary(later);
  ASSERT_TRUE(second);
  EXPECT_EQ(received.count(), 0u);
}

TEST_F(SingleInstanceChannelTest, ADirectoryThatIsNotPrivatelyOursIsRefusedOrTightened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool accepted;
  };
  const Case cases[] = {
      {"open to others: tightened to 0700", [](const fs::path& d) { mkdir(d.c_str(), 0777), chmod(d.c_str(), 0777); },
       true},
      {"another user's", [](const fs::path& d) { mkdir(d.c_str(), 0700), (void)!chown(d.c_str(), 65534, 65534); },
       false},
      {"a symbolic link", [](const fs::path& d) {
         fs::create_directory(d.string() + "-target");
         fs::create_directory_symlink(d.string() + "-target", d);
       }, false},
      {"a plain file", [](const fs::path& d) { std::fclose(std::fopen(d.c_str(), "w")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir(), ec);
    c.prepare(dir());
    bool handed_over = false;
    auto ch = SingleInstanceChannel::acquire(identifier_, {"x"}, "/", nullptr, &handed_over);
    EXPECT_EQ(ch.ok(), c.accepted) << (ch.ok() ? "accepted" : ch.error());
    EXPECT_FALSE(handed_over);
    if (ch.ok()) {
      struct stat st {};
      ASSERT_EQ(lstat(dir().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

TEST_F(SingleInstanceChannelTest, WithoutARuntimeDirectoryAPrivateDirectoryUnderTmpIsUsed) {
  unsetenv("XDG_RUNTIME_DIR");
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(lstat(tmp_fallback().c_str(), &st), 0) << tmp_fallback();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_TRUE(fs::exists(tmp_fallback() / "instance.sock"));
}

// Runs `body` in a child process as user nobody; returns its exit status.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceChannelTest, AnotherUsersProcessIsNotHeardEvenWhenItCanReachTheSocket) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  // Open the way on purpose, so only the peer-credential check stands between them.
  chmod(root_.c_str(), 0755);
  chmod(dir().c_str(), 0755);
  chmod((dir() / "instance.sock").c_str(), 0666);

  std::string path = (dir() / "instance.sock").string();
  int status = as_nobody([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    std::string body = R"({"argv":["intruder"],"cwd":"/"})";
    unsigned char len[4] = {0, 0, 0, static_cast<unsigned char>(body.size())};
    // The primary may hang up before the message is through: that is a refusal too.
    if (send(fd, len, 4, MSG_NOSIGNAL) != 4 ||
        send(fd, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size()))
      return 0;
    char ack = 0;
    return read(fd, &ack, 1) == 1 ? 4 : 0;  // 0: no acknowledgement, as it should be
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(received.wait_for(1, std::chrono::milliseconds(300)));

  // The channel still serves its own user afterwards.
  bool handed_over = false;
  ASSERT_TRUE(SingleInstanceChannel::acquire(identifier_, {"ours"}, "/", nullptr, &handed_over).ok());
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceChannelTest, MalformedMessagesAreDroppedAndTheListenerGoesOn) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  std::string path = (dir() / "instance.sock").string();
  const std::vector<std::string> garbage = {
      std::string("\xff\xff\xff\xff", 4),               // a length far above the limit
      std::string("\0\0\0\x05", 4) + "nope!",           // not JSON
      std::string("\0\0\0\x0c", 4) + R"({"argv":[1]})", // wrong types
      std::string("\0\0\0\x10", 4) + "short",           // ends before its length
  };
  for (const std::string& g : garbage) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, g.data(), g.size()), static_cast<ssize_t>(g.size()));
    shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_LE(read(fd, &ack, 1), 0);
    close(fd);
  }
  EXPECT_EQ(received.count(), 0u);
  bool handed_over = false;
  ASSERT_TRUE(SingleInstanceChannel::acquire(identifier_, {"fine"}, "/", nullptr, &handed_over).ok());
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(received.wait_for(1));
}

}  // namespace
