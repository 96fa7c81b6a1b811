// Real local servers and scratch directories for the supervision tests: a TCP server that answers
// every connection with scripted bytes, and a temporary directory tree removed afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace supervision_fixture {

// Whether this process may make a mount namespace of its own (tried in a child).
inline bool can_unshare_mounts() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a forked child: a mount namespace of its own whose mounts stay private to it.
inline bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Ends a forked child that found its check failed, saying why on standard error.
[[noreturn]] inline void child_fails(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

// A TCP socket bound to `port` (0: an ephemeral one) of an IPv4 or IPv6 address literal, not yet
// listening; -1 when the address is taken.
inline int bound_socket(const std::string& address, uint16_t port, uint16_t* bound_port) {
  bool ipv6 = address.find(':') != std::string::npos;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  *bound_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// A TCP socket bound to an ephemeral port of 127.0.0.1 (or ::1), not yet listening.
inline int bound_loopback_socket(bool ipv6, uint16_t* port) { return bound_socket(ipv6 ? "::1" : "127.0.0.1", 0, port); }

// What the server does once its answer is written.
enum class AfterAnswer { Close, StaySilent };

// Listens on an ephemeral port of 127.0.0.1 or ::1 and answers every connection with the same
// bytes, or with what a function gives for each. Records each request head it read. Bounded: a
// silent connection is held at most until the client hangs up or five seconds pass.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer, AfterAnswer after = AfterAnswer::Close, bool ipv6 = false)
      : ScriptedServer([answer] { return answer; }, after, ipv6) {}
  explicit ScriptedServer(std::function<std::string()> respond, AfterAnswer after = AfterAnswer::Close,
                          bool ipv6 = false)
      : ScriptedServer(std::move(respond), after, ipv6 ? "::1" : "127.0.0.1", 0) {}
  // On a given address and port (0: an ephemeral one); ok() is false when that port is taken.
  ScriptedServer(std::function<std::string()> respond, AfterAnswer after, const std::string& address, uint16_t port)
      : respond_(std::move(respond)), after_(after) {
    fd_ = bound_socket(address, port, &port_);
    if (fd_ >= 0) ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (!stop_ && fd_ >= 0) {
      if (!wait_readable(fd_, std::chrono::steady_clock::now() + std::chrono::seconds(60))) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos && wait_readable(c, deadline)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      std::string answer = respond_();
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (after_ == AfterAnswer::StaySilent) {
        // Held open until the client gives up and closes its end.
        auto hold = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (wait_readable(c, hold)) {
          if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
      }
      ::close(c);
    }
  }

  std::function<std::string()> respond_;
  AfterAnswer after_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// An answer with the given status line, head lines and body.
inline std::string http_answer(const std::string& status_line, const std::string& body,
                               const std::string& head_lines = "Content-Type: application/json\r\n") {
  return status_line + "\r\n" + head_lines + "\r\n" + body;
}

inline std::string health_body(const std::string& extra = "") {
  return std::string(R"({"ok":true,"service":"doravik")") + extra + "}";
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline uint16_t free_port() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(false, &port));
  return port;
}

// A temporary directory, removed with everything below it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "doravik-super-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    // mkdtemp gives 0700; the checkout rules look at the mode, so start from a plain 0755.
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes a file (parents created), with the given mode.
  std::filesystem::path write(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
    std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path mkdir(const std::string& relative) const {
    std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace supervision_fixture
