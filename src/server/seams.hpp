// What the supervision code takes from the world around it: the time, the environment variables
// and the starting of processes. The program hands in the real ones; tests hand in their own, so
// a time limit can pass in milliseconds and a failed start or a bare environment can be had
// without changing the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"
#include "server/process.hpp"

namespace doravik_desktop_lib::server {

// A monotonic clock and waiting on it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits until `until` at most; it may end sooner, so a caller looks at now() again afterwards.
  virtual void sleep_until(TimePoint until) = 0;
  void sleep_for(Duration pause) { sleep_until(now() + pause); }
};

// steady_clock, which is CLOCK_MONOTONIC here: a changed wall clock neither shortens nor
// stretches a wait.
Clock& real_clock();

// The variables, and the directories where this system keeps its programs.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of a variable; none when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // Every variable as NAME=value, the form a child's environment takes.
  virtual std::vector<std::string> entries() const = 0;
  // Searched after PATH, before the directories below HOME.
  virtual std::vector<std::string> leading_program_dirs() const;
  // Searched last.
  virtual std::vector<std::string> trailing_program_dirs() const;
};

// The process's own environment, read anew at every call (a Retry sees a changed PATH).
const Environment& process_environment();

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // As ServerProcess::spawn.
  virtual fw::Result<ServerProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment,
                                          const std::optional<std::filesystem::path>& working_dir) = 0;
};

// ServerProcess::spawn.
ProcessLauncher& real_launcher();

// The three together, as the supervision state holds them. Never null.
struct SupervisionDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const Environment> environment;
  std::shared_ptr<ProcessLauncher> launcher;

  static SupervisionDeps real();
};

}  // namespace doravik_desktop_lib::server
