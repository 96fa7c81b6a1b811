// Handle of a server child process: knows its pid and, once reaped, its exit status. Not copyable;
// the owner decides when to signal, poll or wait. Never kills on destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace doravik_desktop_lib::server {

class ServerProcess {
 public:
  explicit ServerProcess(pid_t pid) : pid_(pid) {}
  ServerProcess(ServerProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts program with args (argv[0] is the program path), the full environment given, standard
  // streams on the null device, in working_dir when given. No shell is involved; the child
  // inherits no descriptor beyond the three standard ones. Error: the operating system's text.
  static fw::Result<ServerProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         const std::optional<std::filesystem::path>& working_dir);

  pid_t pid() const { return pid_; }
  // Non-blocking: true once the process has ended (it is then reaped). Error when waitpid fails.
  fw::Result<bool> try_wait();
  // Blocks until the process has ended, retrying EINTR; other errors end the wait.
  void wait();
  fw::Status signal(int sig);
  bool has_exited() const { return status_.has_value(); }
  // The raw wait status once reaped.
  std::optional<int> wait_status() const { return status_; }
  // "exit status: 3", or "signal: 9 (SIGKILL)"; empty while running.
  std::string exit_status_text() const;

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace doravik_desktop_lib::server
