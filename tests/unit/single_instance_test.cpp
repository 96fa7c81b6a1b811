// The single-instance channel over a real Unix socket: hand-over, stale sockets, the private
// directory, the peer check, peers that hold the listener, files removed or replaced under a
// running instance, and launches that find the instance locked but unreachable.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_core.hpp"

namespace fs = std::filesystem;
using fw::LaunchActivation;
using fw::SecondLaunch;
using fw::detail::SingleInstanceChannel;
using Role = SingleInstanceChannel::Role;
using namespace std::chrono_literals;

namespace {

// Plays several launches of one application against each other over real sockets and lock files in
// a temporary runtime directory. primary() acquires the channel as the first instance, launch()
// acquires it again under the same identifier and reports the role it got, and Received gathers
// what the first instance's callback is given. Other tests speak the wire format directly: a
// four-byte length, a JSON body, and a one-byte acknowledgement when the launch is taken. The rest
// damage or occupy the files on disk and check that there is still just one instance.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;

  // The callback keeps a pointer to this object, so a Received must outlive the channel it is
  // given to. The tests declare it first for that reason.
  auto callback() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      cv.notify_all();
    };
  }
  // Waits for at least n launches in total, not n new ones, and returns at once if they are
  // already there. Use count() to check for an exact number.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return launches.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

SecondLaunch launch_of(std::vector<std::string> argv, std::string cwd = "/", LaunchActivation activation = {}) {
  return SecondLaunch{std::move(argv), std::move(cwd), std::move(activation)};
}

// Polls until the predicate holds; false after the limit.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    // The predicate has just been tried when the limit is checked, so it runs at least once even
    // with a limit of zero.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives a connected descriptor that the caller must close, or -1 when nobody accepts connections
// at the path.
int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf ends the text with a zero but cuts a path that does not fit sun_path, so the test
  // directories are kept short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket file at `path` that nobody listens on: what a killed instance leaves.
void leave_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the file and close does not remove it. Without a listen in between, a later
  // connect is refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Whether the other side has hung up on fd (reading gives end of file or an error).
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A time-out of zero only looks: no event means the connection is still open and quiet.
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  // Data from the other side would count as still connected, and one byte of it would be consumed.
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string framed(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes out with its highest byte first: a body of 300 bytes gets the prefix 00 00 01
  // 2C. Building the string from a list of characters keeps the zero bytes, which a C string would
  // cut off.
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

class SingleInstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fw-single-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // The process id keeps test processes running side by side apart. The fallback directory under
    // /tmp needs this, as it does not lie inside root_.
    identifier_ = "dev.fw.test-" + std::to_string(getpid());
  }
  void TearDown() override {
    if (saved_runtime_) setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
    // The fallback directory is outside root_ and needs its own removal. With the error code
    // overload, a directory that was never made is no failure.
    fs::remove_all(tmp_fallback(), ec);
  }
  fs::path dir() const { return root_ / identifier_; }
  std::string socket_path() const { return (dir() / "instance.sock").string(); }
  std::string lock_path() const { return (dir() / "instance.lock").string(); }
  fs::path tmp_fallback() const { return fs::path("/tmp") / (identifier_ + "-root"); }

  // The instance lives as long as the returned channel. On failure the result is null, so callers
  // assert on it before going on.
  std::unique_ptr<SingleInstanceChannel> primary(Received& received) {
    auto got = SingleInstanceChannel::acquire(identifier_, launch_of({"first"}), received.callback());
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
    if (!got.ok()) return nullptr;
    EXPECT_EQ(got->role, Role::Primary) << got->reason;
    return std::move(got->channel);
  }

  // A later launch: its role, and the reason when it could not hand over.
  std::pair<std::optional<Role>, std::string> launch(const SecondLaunch& l, std::chrono::milliseconds patience = 5s) {
    // The launch passes no callback because it expects to find an instance already running. A
    // missing role means acquire itself failed; Role::Unreachable is a regular result that comes
    // with a reason.
    auto got = SingleInstanceChannel::acquire(identifier_, l, nullptr, patience);
    if (!got.ok()) return {std::nullopt, got.error()};
    return {got->role, got->reason};
  }

  // Whether some process holds the lock of the file now at the lock path.
  bool lock_is_held() const {
    // flock belongs to the open file, not to the process, so this second open conflicts even with
    // a lock held by a channel in this same process. Without O_CREAT the check cannot make the
    // file it is looking for.
    int fd = open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // Closing also drops the lock if the attempt above obtained it.
    close(fd);
    return held;
  }

  fs::path root_;
  std::optional<std::string> saved_runtime_;
  std::string identifier_;
};

TEST_F(SingleInstanceChannelTest, ASecondLaunchHandsItsArgumentsDirectoryAndActivationToTheFirst) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The non-ASCII argument and the empty last one must arrive unchanged, which a separator-based
  // format could easily lose.
  std::vector<std::string> argv = {"/usr/bin/app", "--flag", "ünïcode", ""};
  LaunchActivation activation{"launcher-42-host-app-0_TIME123456", "xdg-token-7"};
  EXPECT_EQ(launch(launch_of(argv, "/some/where", activation)).first, Role::HandedOver);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].argv, argv);
  EXPECT_EQ(received.launches[0].cwd, "/some/where");
  EXPECT_EQ(received.launches[0].activation.startup_id, activation.startup_id);
  EXPECT_EQ(received.launches[0].activation.activation_token, activation.activation_token);

  // Later launches keep reaching it; one without an activation hands none over.
  EXPECT_EQ(launch(launch_of({"third"})).first, Role::HandedOver);
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_TRUE(received.launches[1].activation.empty());
}

TEST_F(SingleInstanceChannelTest, ASocketLeftByACrashedInstanceIsReplaced) {
  // The directory is already private and holds no lock file. A socket without a held lock is what
  // marks the earlier instance as dead.
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  leave_stale_socket(socket_path());
  ASSERT_TRUE(fs::exists(socket_path()));

  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  EXPECT_EQ(launch(launch_of({"again"})).first, Role::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceChannelTest, TheNextLaunchBecomesThePrimaryOnceTheFirstHasEnded) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  // Destroying the channel is how an instance ends: its socket file goes and the lock becomes free
  // for the next launch.
  first.reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  Received later;
  auto second = primary(later);
  ASSERT_TRUE(second);
  // The second launch became primary itself, so nothing may have been handed to the first one's
  // callback.
  EXPECT_EQ(received.count(), 0u);
}

TEST_F(SingleInstanceChannelTest, ADirectoryThatIsNotPrivatelyOursIsRefusedOrTightened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool accepted;
  };
  // mkdir's mode is reduced by the umask (0777 becomes 0755 under 022), so chmod sets the open
  // mode explicitly. The symbolic link points to a proper directory and is refused all the same:
  // what counts is the path itself.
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
    // For a symbolic link this removes the link and not its target.
    fs::remove_all(dir(), ec);
    c.prepare(dir());
    // The result lives until the end of the iteration, so an accepted channel is gone before the
    // next row clears the directory.
    auto got = SingleInstanceChannel::acquire(identifier_, launch_of({"x"}), nullptr);
    EXPECT_EQ(got.ok(), c.accepted) << (got.ok() ? "accepted" : got.error());
    if (got.ok()) {
      EXPECT_EQ(got->role, Role::Primary);
      struct stat st {};
      // lstat looks at the path itself, so a link put there would not pass for the directory.
      ASSERT_EQ(lstat(dir().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

TEST_F(SingleInstanceChannelTest, WithoutARuntimeDirectoryAPrivateDirectoryUnderTmpIsUsed) {
  // Undone by TearDown, which restores the saved value.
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
    // The group has to change first: once the user id is no longer root, setgid would be refused.
    // Status 99 sets a failed switch apart from the results of the body.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit leaves without running the exit handlers and static destructors copied from the test
    // process.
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
  // Connecting to a Unix socket on Linux takes write permission on the socket file and search
  // permission on the directories above it.
  chmod(socket_path().c_str(), 0666);

  std::string path = socket_path();
  // Status 2 means the socket could not be reached, which would prove nothing about the check; 4
  // means the message was acknowledged; 0 is the refusal wanted.
  int status = as_nobody([&] {
    int fd = connect_to(path);
    if (fd < 0) return 2;
    // The message is well formed, so the sender's user id is the only ground for dropping it.
    std::string msg = framed(R"({"argv":["intruder"],"cwd":"/"})");
    // The primary may hang up before the message is through: that is a refusal too.
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return 0;
    char ack = 0;
    return read(fd, &ack, 1) == 1 ? 4 : 0;  // 0: no acknowledgement, as it should be
  });
  EXPECT_EQ(status, 0);
  // Nothing is expected, so a passing run waits out the whole 300 ms.
  EXPECT_FALSE(received.wait_for(1, 300ms));

  // The channel still serves its own user afterwards.
  EXPECT_EQ(launch(launch_of({"ours"})).first, Role::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceChannelTest, EachMessageIsTakenOrDroppedAndTheListenerGoesOn) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
    std::string startup_id = "";  // what the taken launch carries
  };
  // The brackets balance, so the document is valid JSON and its depth is not hidden behind a
  // syntax error.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Strings with zero bytes are given an explicit length, or they would end at the first one.
  // "ends before its length" announces 16 bytes and sends 5. A bad activation does not cost the
  // launch: it is still taken, with an empty startup id.
  const Case cases[] = {
      {"a length far above the limit", std::string("\xff\xff\xff\xff", 4), false},
      {"not JSON", framed("nope!"), false},
      {"wrong types", framed(R"({"argv":[1],"cwd":"/"})"), false},
      {"ends before its length", std::string("\0\0\0\x10", 4) + "short", false},
      {"a document followed by more", framed(std::string(R"({"argv":[],"cwd":"/"})") + '\0' + "tail"), false},
      {"nested far deeper than a launch", framed(R"({"argv":[)" + deep + R"(],"cwd":"/"})"), false},
      {"a launch of a build that sends no activation", framed(R"({"argv":["old"],"cwd":"/"})"), true},
      {"an activation with control characters is left out", framed(R"({"argv":[],"cwd":"/","startupId":"a\nb"})"),
       true, ""},
      {"an activation that is not text is left out", framed(R"({"argv":[],"cwd":"/","startupId":{"x":1}})"), true,
       ""},
      {"an activation", framed(R"({"argv":[],"cwd":"/","startupId":"id_TIME5"})"), true, "id_TIME5"},
  };
  size_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // Ends the sending side, so the listener sees end of file after a short message and need not
    // wait for the rest, while the acknowledgement can still be read.
    shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_EQ(read(fd, &ack, 1) == 1, c.taken);
    close(fd);
    if (c.taken) {
      // The count is cumulative across the rows, so each taken message raises the number waited
      // for by one.
      ASSERT_TRUE(received.wait_for(++taken));
      std::lock_guard lock(received.mutex);
      EXPECT_EQ(received.launches.back().activation.startup_id, c.startup_id);
    }
  }
  // An exact count, so a dropped message that still reached the callback would show up here.
  EXPECT_EQ(received.count(), taken);
  EXPECT_EQ(launch(launch_of({"fine"})).first, Role::HandedOver);
  EXPECT_TRUE(received.wait_for(taken + 1));
}

TEST_F(SingleInstanceChannelTest, APeerThatSendsSlowlyOrNotAtAllHoldsNoLaterLaunchUp) {
  struct Case {
    const char* name;
    size_t peers;     // connections opened before the launch
    bool drip;        // each sends one byte now and then, never a whole message
  };
  const Case cases[] = {
      {"a peer dripping one byte at a time", 1, true},
      {"more silent peers than the listener serves at once", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    auto first = primary(received);
    ASSERT_TRUE(first);
    std::vector<int> peers;
    for (size_t i = 0; i < c.peers; ++i) {
      int fd = connect_to(socket_path());
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
    }
    // A dripping peer announces a message, then sends its bytes one by one.
    for (int fd : peers) {
      if (c.drip) {
        // The header 00 00 10 00 announces 4096 bytes. The dripper sends at most 200, so the
        // message is never complete.
        ASSERT_EQ(send(fd, "\0\0\x10\0", 4, MSG_NOSIGNAL), 4);
      }
    }
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      // Never a pause as long as a per-read time-out: the peer always looks alive.
      for (int i = 0; c.drip && !stop && i < 200; ++i) {
        // Failures are ignored because the listener is expected to hang up midway; MSG_NOSIGNAL
        // keeps that from raising SIGPIPE.
        for (int fd : peers) (void)!send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(250ms);
      }
    });
    std::this_thread::sleep_for(100ms);  // the listener has them all before the launch comes

    auto start = std::chrono::steady_clock::now();
    auto [role, reason] = launch(launch_of({"later"}), 2s);
    EXPECT_EQ(role, Role::HandedOver) << reason;
    // The hand-over has to happen within the launch's own patience, so waiting for the earlier
    // peers to time out one after another would not do.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(received.wait_for(1));
    // Each of them is hung up on by its deadline.
    EXPECT_TRUE(eventually([&] {
      for (int fd : peers)
        if (!hung_up(fd)) return false;
      return true;
    })) << "a peer is still connected";

    stop = true;
    // The thread must be finished before the descriptors are closed, or it could write to a number
    // that has since been given to another file.
    dripper.join();
    for (int fd : peers) close(fd);
  }
}

TEST_F(SingleInstanceChannelTest, AFileRemovedOrReplacedUnderTheInstanceIsPutBackAndLaunchesStillReachIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& socket, const std::string& lock)> damage;
  };
  // A replacement is made beside the socket and renamed over it, in one step: the instance puts
  // its socket back as soon as it sees it gone.
  auto replace = [](const std::string& s, const std::function<void(const std::string&)>& make) {
    std::string spare = s + ".new";
    make(spare);
    // rename replaces whatever is at the target, and a symbolic link is moved as itself without
    // being followed.
    ASSERT_EQ(rename(spare.c_str(), s.c_str()), 0);
  };
  const Case cases[] = {
      {"the socket removed", [](const std::string& s, const std::string&) { unlink(s.c_str()); }},
      {"the socket replaced by a plain file",
       [&](const std::string& s, const std::string&) {
         replace(s, [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); });
       }},
      {"the socket replaced by a symbolic link",
       [&](const std::string& s, const std::string&) {
         replace(s, [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); });
       }},
      {"the socket replaced by another socket nobody listens on",
       [&](const std::string& s, const std::string&) { replace(s, leave_stale_socket); }},
      {"the lock file removed", [](const std::string&, const std::string& l) { unlink(l.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    auto first = primary(received);
    ASSERT_TRUE(first);
    // The channel stays alive throughout, so the instance itself has to notice the damage and
    // repair it.
    c.damage(socket_path(), lock_path());

    // At once: the launch retries while the instance puts its files back.
    auto [role, reason] = launch(launch_of({"later"}));
    EXPECT_EQ(role, Role::HandedOver) << reason;
    EXPECT_TRUE(received.wait_for(1));
    EXPECT_TRUE(eventually([&] {
      struct stat st {};
      // lstat keeps a link to a socket from counting as the socket. The lock check opens the path
      // anew, so a lock still held on the unlinked old file does not count either.
      return lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && lock_is_held();
    })) << "the socket and the lock are not back";
    EXPECT_EQ(launch(launch_of({"again"})).first, Role::HandedOver);
    EXPECT_TRUE(received.wait_for(2));
  }
}

TEST_F(SingleInstanceChannelTest, ARemovedDirectoryIsMadeAgainWithTheSocketAndTheLock) {
  Received received;
  auto first = primary(received);
  ASSERT_TRUE(first);
  // Gone from its path at once (the instance starts making it again straight away).
  fs::path gone = dir().string() + ".gone";
  // Removing the directory in place would take several steps, and the instance could put new files
  // into it meanwhile. After the rename, the removal works on a path the instance does not use.
  ASSERT_EQ(rename(dir().c_str(), gone.c_str()), 0);
  fs::remove_all(gone);
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()) && lock_is_held(); }));
  struct stat st {};
  ASSERT_EQ(lstat(dir().c_str(), &st), 0);
  // The directory made again has to be as private as the first one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(launch(launch_of({"later"})).first, Role::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstanceChannelTest, ALaunchThatCannotReachALiveLockHolderGivesUpInsteadOfBecomingASecondInstance) {
  struct Case {
    const char* name;
    // The listener that never answers must stay open during the launch, so its descriptor is
    // handed back to the loop.
    std::function<int(const std::string& socket)> prepare;  // a descriptor to close afterwards, or -1
  };
  const Case cases[] = {
      {"a socket nobody listens on", [](const std::string& s) { return leave_stale_socket(s), -1; }},
      {"no socket at all", [](const std::string&) { return -1; }},
      {"a listener that never answers",
       [](const std::string& s) {
         int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.c_str());
         // ASSERT needs a function returning void, and this lambda returns the descriptor, so the
         // checks are EXPECT.
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         // The kernel completes connections into the backlog without an accept. The launch
         // therefore connects and then waits for an acknowledgement that never comes.
         EXPECT_EQ(listen(fd, 4), 0);
         return fd;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir(), ec);
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    // A live process holds the lock (here: this one, through a descriptor of its own).
    int holder = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // acquire opens the lock file for itself, so this lock shuts it out although both belong to
    // the same process.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    int extra = c.prepare(socket_path());

    auto start = std::chrono::steady_clock::now();
    auto got = SingleInstanceChannel::acquire(identifier_, launch_of({"later"}), nullptr, 600ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.ok()) << got.error();
    // A held lock means a live instance, so the launch may not take over, even where the socket
    // looks just like one left by a crash.
    EXPECT_EQ(got->role, Role::Unreachable);
    EXPECT_FALSE(got->channel) << "the launch became a second instance";
    EXPECT_FALSE(got->reason.empty());
    // The launch has to use up its full 600 ms, since an instance may be putting its files back at
    // that moment.
    EXPECT_GE(took, 600ms) << "gave up without retrying";
    EXPECT_LT(took, 5s);

    if (extra >= 0) close(extra);
    // Frees the lock before the next row clears the directory and takes a new one.
    close(holder);
  }
}

}  // namespace
