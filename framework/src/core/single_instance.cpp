// Single-instance channel: a Unix socket in a private directory of the user's.
//
// The primary instance holds an exclusive lock on "instance.lock" for its whole life and listens
// on "instance.sock" beside it. A launch that gets the lock is the primary: nobody else is
// listening, so a socket file left there by a crashed instance is stale and is replaced. A launch
// that finds the lock taken connects, hands over its argv and working directory, waits for the
// primary's acknowledgement and reports handed_over. Both sides check the peer's uid.
//
// Message: 4-byte big-endian length, then JSON {"argv": [...], "cwd": "..."}; answer: one byte.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/app_core.hpp"

namespace fw::detail {

namespace {

constexpr uint32_t kMaxMessage = 1u << 20;
constexpr int kIoTimeoutMs = 3000;

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

int retry_eintr(const std::function<int()>& call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// A directory only we can use: created 0700 when missing; refused when it is a symlink, is
// someone else's or is open to others.
Status private_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return make_error(sys_error("mkdir " + path));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return make_error(sys_error("stat " + path));
  if (!S_ISDIR(st.st_mode)) return make_error(path + " is not a directory");
  if (st.st_uid != getuid()) return make_error(path + " belongs to another user");
  if ((st.st_mode & 0077) != 0) {
    if (chmod(path.c_str(), 0700) != 0) return make_error(path + " is open to other users");
  }
  return {};
}

Result<std::string> channel_directory(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.')
    return make_error("invalid application identifier '" + identifier + "'");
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
  if (Status s = private_directory(dir); !s) return Error{s.error()};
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

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class UnixSocketChannel final : public SingleInstanceChannel {
 public:
  UnixSocketChannel(int lock_fd, int listen_fd, std::string socket_path,
                    std::function<void(std::vector<std::string>, std::string)> on_message)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), on_message_(std::move(on_message)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    listener_ = std::thread([this] { listen_loop(); });
  }

  ~UnixSocketChannel() override {
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
    }
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    unlink(socket_path_.c_str());
    close(listen_fd_);
    close(lock_fd_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

 private:
  void listen_loop() {
    while (!stopping_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || stopping_ || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      int fd = retry_eintr([&] { return accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    set_timeouts(fd);
    if (!peer_is_us(fd)) return;  // another user's process gets nothing from us
    unsigned char len_bytes[4];
    if (!read_all(fd, len_bytes, 4)) return;
    uint32_t len = (uint32_t(len_bytes[0]) << 24) | (uint32_t(len_bytes[1]) << 16) | (uint32_t(len_bytes[2]) << 8) |
                   uint32_t(len_bytes[3]);
    if (len > kMaxMessage) return;
    std::string text(len, '\0');
    if (len && !read_all(fd, text.data(), len)) return;
    std::vector<std::string> argv;
    std::string cwd;
    try {
      Json msg = Json::parse(text);
      for (const auto& a : msg.at("argv")) argv.push_back(a.get<std::string>());
      cwd = msg.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return;
    }
    char ok = 1;
    write_all(fd, &ok, 1);
    if (on_message_) on_message_(std::move(argv), std::move(cwd));
  }

  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  std::function<void(std::vector<std::string>, std::string)> on_message_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// Hands argv and cwd to the primary. Error text when it cannot be reached.
Status hand_over(const std::string& socket_path, const std::vector<std::string>& argv, const std::string& cwd) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, &addr)) return make_error("socket path too long: " + socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(sys_error("socket"));
  if (retry_eintr([&] { return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
    Status s = make_error(sys_error("connect " + socket_path));
    close(fd);
    return s;
  }
  set_timeouts(fd);
  if (!peer_is_us(fd)) {
    close(fd);
    return make_error("the process listening on " + socket_path + " belongs to another user");
  }
  std::string text = Json{{"argv", argv}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  uint32_t len = static_cast<uint32_t>(text.size());
  unsigned char len_bytes[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  char ack = 0;
  bool ok = write_all(fd, len_bytes, 4) && write_all(fd, text.data(), text.size()) && read_all(fd, &ack, 1) && ack == 1;
  close(fd);
  if (!ok) return make_error("the running instance did not acknowledge the hand-over");
  return {};
}

}  // namespace

Result<std::unique_ptr<SingleInstanceChannel>> SingleInstanceChannel::acquire(
    const std::string& identifier, const std::vector<std::string>& argv, const std::string& cwd,
    std::function<void(std::vector<std::string>, std::string)> on_message, bool* handed_over) {
  *handed_over = false;
  auto dir = channel_directory(identifier);
  if (!dir) return Error{dir.error()};
  std::string lock_path = *dir + "/instance.lock";
  std::string socket_path = *dir + "/instance.sock";
  sockaddr_un addr{};
  if (!fill_address(socket_path, &addr)) return make_error("socket path too long: " + socket_path);

  // The primary may be between taking the lock and listening; a short wait covers that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int lock_fd = retry_eintr([&] { return open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (lock_fd < 0) return make_error(sys_error("open " + lock_path));
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody listens: whatever socket file is there was left by an instance that died.
      unlink(socket_path.c_str());
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Status s = make_error(sys_error("socket"));
        close(lock_fd);
        return Error{s.error()};
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        Status s = make_error(sys_error("listen on " + socket_path));
        close(fd);
        close(lock_fd);
        return Error{s.error()};
      }
      chmod(socket_path.c_str(), 0600);
      return std::unique_ptr<SingleInstanceChannel>(
          new UnixSocketChannel(lock_fd, fd, socket_path, std::move(on_message)));
    }
    int lock_errno = errno;
    close(lock_fd);
    if (lock_errno != EWOULDBLOCK) {
      errno = lock_errno;
      return make_error(sys_error("lock " + lock_path));
    }
    Status s = hand_over(socket_path, argv, cwd);
    if (s) {
      *handed_over = true;
      return std::unique_ptr<SingleInstanceChannel>();
    }
    if (std::chrono::steady_clock::now() >= deadline) return make_error(s.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace fw::detail
