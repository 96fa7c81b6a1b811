// Single-instance channel: a Unix socket in a private directory of the user's.
//
// The primary instance holds an exclusive lock on "instance.lock" for its whole life and listens
// on "instance.sock" beside it. A launch that finds the lock taken connects, hands its launch over
// and waits for the primary's acknowledgement; when that fails it tries again for a bounded time
// and then gives up rather than become a second instance beside a live one. A launch that gets
// the lock is the primary, unless an instance still answers on the socket (its lock file was
// removed under it); any other socket file there was left by an instance that died. Both sides
// check the peer's uid.
//
// The listener serves many peers at once, each within one overall deadline and a size bound, so
// a peer that sends slowly or not at all holds nobody else up. It watches its directory and puts
// the lock file and the socket back when they are removed or replaced.
//
// Message: 4-byte big-endian length, then JSON {"argv": [...], "cwd": "...", "startupId": "...",
// "activationToken": "..."}; the last two may be missing (a launch of an older build sends only
// argv and cwd). Answer: one byte.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "core/app_core.hpp"

namespace fw::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Acquired = SingleInstanceChannel::Acquired;
using Role = SingleInstanceChannel::Role;

constexpr uint32_t kMaxMessage = 1u << 20;
constexpr size_t kMaxActivationLength = 1024;
// From its connection to its last byte; a launch sends its few hundred bytes at once.
constexpr auto kPeerDeadline = std::chrono::seconds(3);
// Peers served at once; a newcomer beyond that pushes out the one waiting longest.
constexpr size_t kMaxPeers = 16;
constexpr int kBacklog = 16;
// Files are checked this often when no change notice comes (no inotify, or a notice missed).
constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kRestoreRetry = std::chrono::milliseconds(250);
// One hand-over attempt of a later launch; it tries again until its patience runs out.
constexpr auto kHandOverAttempt = std::chrono::seconds(3);
// A launch that got the lock asks the socket whether an instance still answers there.
constexpr auto kProbeAttempt = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The failed call's error, "<what>: <reason>", with its errno kept beside the text.
Error sys_error(const std::string& what) { return os_error_of(what, errno); }

int retry_eintr(const std::function<int()>& call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// A directory only we can use: created 0700 when missing; refused when it is a symlink, is
// someone else's or is open to others.
Status private_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("mkdir " + path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return sys_error("stat " + path);
  if (!S_ISDIR(st.st_mode)) return make_error(path + " is not a directory");
  if (st.st_uid != getuid()) return make_error(path + " belongs to another user");
  if ((st.st_mode & 0077) != 0) {
    if (chmod(path.c_str(), 0700) != 0) return make_error(path + " is open to other users");
  }
  return {};
}

Result<std::string> channel_directory(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.')
    return invalid_argument("invalid application identifier '" + identifier + "'");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (runtime && runtime[0] == '/') {
    struct stat st {};
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) dir = std::string(runtime) + "/" + identifier;
  }
  if (dir.empty()) {
    std::string user;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) user = pw->pw_name;
    else user = std::to_string(getuid());
    dir = "/tmp/" + identifier + "-" + user;
  }
  FW_TRY(private_directory(dir));
  return dir;
}

bool fill_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Which file a path or descriptor is: what tells our own socket and lock file from ones put in
// their place.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> path_id(const std::string& path, mode_t type) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> fd_id(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool same_file(const std::optional<FileId>& a, const std::optional<FileId>& b) { return a && b && *a == *b; }

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

// Waits until fd is ready for `events` or the deadline passes; false on the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms_until(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::string length_prefixed(const std::string& text) {
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string out{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                  static_cast<char>(len)};
  return out + text;
}

uint32_t length_of(const std::string& data) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(data[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string encode_launch(const SecondLaunch& launch) {
  auto text_of = [&](const std::vector<std::string>& argv) {
    Json msg{{"argv", argv}, {"cwd", launch.cwd}};
    if (!launch.activation.startup_id.empty()) msg["startupId"] = launch.activation.startup_id;
    if (!launch.activation.activation_token.empty()) msg["activationToken"] = launch.activation.activation_token;
    return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::string text = text_of(launch.argv);
  // The running instance takes no more than kMaxMessage; a launch with an enormous command line
  // still reaches it, with its arguments left out.
  if (text.size() > kMaxMessage && !launch.argv.empty()) text = text_of({launch.argv.front()});
  return length_prefixed(text);
}

// A startup id or activation token as the window system may take it; anything else is dropped
// (the launch itself still counts).
std::string activation_field(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return {};
  const std::string& value = it->get_ref<const std::string&>();
  if (value.size() > kMaxActivationLength) return {};
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return {};
  return value;
}

std::optional<SecondLaunch> parse_launch(const std::string& text) {
  // The parser would end the document at a NUL byte and ignore what follows; JSON has none.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  try {
    // The message is flat: anything nested deeper is refused while parsing, before it is built.
    bool too_deep = false;
    Json msg = Json::parse(text, [&too_deep](int depth, Json::parse_event_t, Json&) {
      if (depth > 2) too_deep = true;
      return !too_deep;
    });
    if (too_deep || !msg.is_object()) return std::nullopt;
    SecondLaunch launch;
    const Json& argv = msg.at("argv");
    if (!argv.is_array()) return std::nullopt;
    for (const auto& a : argv) launch.argv.push_back(a.get<std::string>());
    launch.cwd = msg.at("cwd").get<std::string>();
    launch.activation.startup_id = activation_field(msg, "startupId");
    launch.activation.activation_token = activation_field(msg, "activationToken");
    return launch;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Paths {
  std::string dir, lock, socket;
};

struct Listening {
  int fd = -1;
  FileId id;
};

// A fresh listening socket at `path`, in place of whatever is there: the caller holds the lock,
// so nothing there belongs to a live instance.
Result<Listening> listen_at(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, &addr)) return make_error("socket path too long: " + path);
  if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_error("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    Error error = sys_error("listen on " + path);
    close(fd);
    return error;
  }
  chmod(path.c_str(), 0600);
  auto id = path_id(path, S_IFSOCK);
  if (!id) {
    close(fd);
    return make_error(path + " vanished as it was made");
  }
  return Listening{fd, *id};
}

class UnixSocketChannel final : public SingleInstanceChannel {
 public:
  UnixSocketChannel(Paths paths, int lock_fd, Listening listening, std::function<void(SecondLaunch)> on_launch)
      : paths_(std::move(paths)), lock_fd_(lock_fd), listening_(listening), on_launch_(std::move(on_launch)) {}

  // Everything that can fail before the listener runs; an error leaves nothing running.
  Status start() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return sys_error("pipe");
    }
    notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // without it the periodic check still runs
    watch_directory();
    try {
      listener_ = std::thread([this] { listen_loop(); });
    } catch (const std::system_error& e) {
      return make_error(std::string("could not start the single-instance listener: ") + e.what());
    }
    return {};
  }

  ~UnixSocketChannel() override {
    stopping_ = true;
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
    }
    if (listener_.joinable()) listener_.join();
    for (const Peer& p : peers_) close(p.fd);
    // Only our own socket goes: the path may have been taken over by another instance since.
    if (same_file(path_id(paths_.socket, S_IFSOCK), listening_.id)) unlink(paths_.socket.c_str());
    close(listening_.fd);
    close(lock_fd_);
    for (int fd : {wake_[0], wake_[1], notices_})
      if (fd >= 0) close(fd);
  }

 private:
  struct Peer {
    int fd;
    Clock::time_point deadline;
    std::string data;  // what it has sent so far, the length prefix included
  };

  void listen_loop() {
    auto next_check = Clock::now() + kCheckInterval;
    auto accept_from = Clock::now();
    std::vector<pollfd> fds;
    while (!stopping_) {
      auto now = Clock::now();
      bool accepting = now >= accept_from;
      fds.assign({{wake_[0], POLLIN, 0}, {accepting ? listening_.fd : -1, POLLIN, 0}, {notices_, POLLIN, 0}});
      auto wake_at = accepting ? next_check : std::min(next_check, accept_from);
      for (const Peer& p : peers_) {
        fds.push_back({p.fd, POLLIN, 0});
        wake_at = std::min(wake_at, p.deadline);
      }
      int r = poll(fds.data(), fds.size(), ms_until(wake_at));
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(kRetryPause);  // out of memory: try again
      if (stopping_ || (r > 0 && fds[0].revents)) return;
      now = Clock::now();

      // Peers first: their entries in fds follow the first three, in the order of peers_.
      if (r > 0) {
        for (size_t i = 0; i < peers_.size(); ++i)
          if (fds[3 + i].revents && read_from(peers_[i])) peers_[i].deadline = Clock::time_point::min();
      }
      std::erase_if(peers_, [&](const Peer& p) {
        if (p.deadline > now) return false;
        close(p.fd);
        return true;
      });
      if (r > 0 && (fds[1].revents & POLLIN) && !accept_peers(now)) accept_from = now + kRetryPause;
      bool changed = r > 0 && (fds[2].revents & POLLIN) && drain_notices();
      if (changed || now >= next_check) {
        // A lock file a later launch holds for a moment is asked for again soon.
        next_check = Clock::now() + (restore_files() ? kCheckInterval : kRestoreRetry);
      }
    }
  }

  // Takes the waiting connections; false when accepting failed for now (out of descriptors).
  bool accept_peers(Clock::time_point now) {
    for (size_t n = 0; n < kMaxPeers; ++n) {
      int fd = accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (!peer_is_us(fd)) {  // another user's process gets nothing from us
        close(fd);
        continue;
      }
      if (peers_.size() >= kMaxPeers) {
        close(peers_.front().fd);
        peers_.pop_front();
      }
      peers_.push_back(Peer{fd, now + kPeerDeadline, {}});
    }
    return true;
  }

  // Reads what the peer has sent; true when it is done with: answered, refused or gone.
  bool read_from(Peer& p) {
    char buf[16384];
    for (;;) {
      size_t want = 4 - std::min<size_t>(p.data.size(), 4);
      if (p.data.size() >= 4) {
        uint32_t len = length_of(p.data);
        if (len > kMaxMessage) return true;
        want = 4 + size_t(len) - p.data.size();
      }
      if (want == 0) {
        answer(p);
        return true;
      }
      ssize_t n = recv(p.fd, buf, std::min(want, sizeof buf), MSG_DONTWAIT);
      if (n > 0) {
        p.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));  // else: ended before the message did
    }
  }

  void answer(Peer& p) {
    auto launch = parse_launch(p.data.substr(4));
    if (!launch) return;
    char ok = 1;
    (void)!send(p.fd, &ok, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (on_launch_) on_launch_(std::move(*launch));
  }

  void watch_directory() {
    if (notices_ < 0 || watch_ >= 0) return;
    watch_ = inotify_add_watch(notices_, paths_.dir.c_str(),
                               IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_DONT_FOLLOW);
  }

  // True when anything changed in or to the directory.
  bool drain_notices() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      ssize_t n = read(notices_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      any = true;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // The directory itself went: the watch no longer looks at the path.
        if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) && watch_ >= 0) {
          if (!(e->mask & IN_IGNORED)) inotify_rm_watch(notices_, watch_);
          watch_ = -1;
        }
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }

  // Puts back what was removed or replaced: first the lock (unless another process holds the
  // new lock file: a launch that is handing over to us, or one that became the primary, whose
  // socket is then left alone), then the socket. False when something is still missing.
  bool restore_files() {
    if (!same_file(fd_id(lock_fd_), path_id(paths_.lock, S_IFREG))) {
      if (!private_directory(paths_.dir)) return false;
      int fd = retry_eintr([&] { return open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
      if (fd < 0) return false;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
      }
      close(lock_fd_);
      lock_fd_ = fd;
    }
    if (!same_file(path_id(paths_.socket, S_IFSOCK), listening_.id)) {
      auto fresh = listen_at(paths_.socket);
      if (!fresh) return false;
      close(listening_.fd);
      listening_ = *fresh;
    }
    watch_directory();
    return true;
  }

  Paths paths_;
  int lock_fd_;
  Listening listening_;
  std::function<void(SecondLaunch)> on_launch_;
  int wake_[2] = {-1, -1};
  int notices_ = -1;
  int watch_ = -1;
  std::deque<Peer> peers_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

Status exchange(int fd, const sockaddr_un& addr, const std::string& path, const std::string& message,
                Clock::time_point deadline) {
  if (retry_eintr([&] { return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    if (errno == EAGAIN) return make_error("the running instance's socket " + path + " takes no more connections");
    return sys_error("connect " + path);
  }
  if (!peer_is_us(fd)) return make_error("the process listening on " + path + " belongs to another user");
  const std::string late = "the running instance did not take the hand-over in time";
  for (size_t sent = 0; sent < message.size();) {
    ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return make_error(late);
    } else if (!(n < 0 && errno == EINTR)) {
      return sys_error("sending the launch to the running instance");
    }
  }
  for (;;) {
    char ack = 0;
    ssize_t n = recv(fd, &ack, 1, 0);
    if (n == 1) return ack == 1 ? Status{} : make_error("the running instance refused the hand-over");
    if (n == 0) return make_error("the running instance hung up without acknowledging the hand-over");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline)) return make_error(late);
    } else if (errno != EINTR) {
      return sys_error("waiting for the running instance");
    }
  }
}

// One attempt to hand the launch to the instance listening at the socket, within the deadline.
Status hand_over(const std::string& socket_path, const std::string& message, Clock::time_point deadline) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, &addr)) return make_error("socket path too long: " + socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_error("socket");
  Status s = exchange(fd, addr, socket_path, message, deadline);
  close(fd);
  return s;
}

Result<Acquired> become_primary(Paths paths, int lock_fd, std::function<void(SecondLaunch)> on_launch) {
  auto listening = listen_at(paths.socket);
  if (!listening) {
    close(lock_fd);
    return std::move(listening).error_info();
  }
  auto channel = std::make_unique<UnixSocketChannel>(std::move(paths), lock_fd, *listening, std::move(on_launch));
  FW_TRY(channel->start());
  return Acquired{Role::Primary, std::move(channel), {}};
}

}  // namespace

Result<SingleInstanceChannel::Acquired> SingleInstanceChannel::acquire(const std::string& identifier,
                                                                       const SecondLaunch& launch,
                                                                       std::function<void(SecondLaunch)> on_launch,
                                                                       std::chrono::milliseconds patience) {
  const std::string dir = FW_TRY(channel_directory(identifier));
  Paths paths{dir, dir + "/instance.lock", dir + "/instance.sock"};
  sockaddr_un addr{};
  if (!fill_address(paths.socket, &addr)) return make_error("socket path too long: " + paths.socket);
  const std::string message = encode_launch(launch);

  const auto give_up = Clock::now() + patience;
  for (;;) {
    int lock_fd = retry_eintr([&] { return open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (lock_fd < 0) return sys_error("open " + paths.lock);
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      if (hand_over(paths.socket, message, Clock::now() + kProbeAttempt)) {
        close(lock_fd);
        return Acquired{Role::HandedOver, nullptr, {}};
      }
      return become_primary(std::move(paths), lock_fd, std::move(on_launch));
    }
    int lock_errno = errno;
    close(lock_fd);
    if (lock_errno != EWOULDBLOCK) {
      errno = lock_errno;
      return sys_error("lock " + paths.lock);
    }
    // A live process holds the lock: the running instance, or one that is about to listen.
    auto attempt_end = std::max(std::min(give_up, Clock::now() + kHandOverAttempt), Clock::now() + kRetryPause);
    Status s = hand_over(paths.socket, message, attempt_end);
    if (s) return Acquired{Role::HandedOver, nullptr, {}};
    if (Clock::now() >= give_up) return Acquired{Role::Unreachable, nullptr, s.error()};
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace fw::detail
