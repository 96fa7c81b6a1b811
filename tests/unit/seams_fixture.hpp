// Test parts for the supervision code's clock, environment and launcher.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/seams.hpp"

namespace seams_fixture {

using doravik_desktop_lib::server::Clock;

// Time that moves only when the test advances it. A sleep lasts until then, or a couple of real
// milliseconds at most: between its waits the code under test keeps looking at the real
// processes and sockets it polls while the test holds the time still.
class TestClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(TimePoint until) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
    changed_.wait_for(lock, kRealMoment, [&] { return now_ >= until; });
  }
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Waits (in real time, up to `limit`) until some thread begins a sleep after this call: it has
  // looked at the clock as it is now, and decided to wait on.
  bool wait_for_sleep(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const uint64_t seen = sleeps_;
    return changed_.wait_for(lock, limit, [&] { return sleeps_ > seen; });
  }

 private:
  static constexpr auto kRealMoment = std::chrono::milliseconds(2);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1)};
  uint64_t sleeps_ = 0;
};

// Moves `clock` on by `by` once something waits on it (a stop's grace period, say), from a
// thread of its own: the waiting may happen on a thread the test itself is blocked in. Join it.
inline std::thread advance_once_waited(const std::shared_ptr<TestClock>& clock, Clock::Duration by) {
  return std::thread([clock, by] {
    if (clock->wait_for_sleep()) clock->advance(by);
  });
}

// Exactly the variables given, and the program directories given (none unless set).
class MapEnvironment final : public doravik_desktop_lib::server::Environment {
 public:
  explicit MapEnvironment(std::map<std::string, std::string> variables, std::vector<std::string> leading = {},
                          std::vector<std::string> trailing = {})
      : variables_(std::move(variables)), leading_(std::move(leading)), trailing_(std::move(trailing)) {}
  std::optional<std::string> get(const std::string& name) const override {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
    return out;
  }
  std::vector<std::string> leading_program_dirs() const override { return leading_; }
  std::vector<std::string> trailing_program_dirs() const override { return trailing_; }

 private:
  std::map<std::string, std::string> variables_;
  std::vector<std::string> leading_, trailing_;
};

// Every start fails as a fork would with the error number given; nothing is started.
class FailingLauncher final : public doravik_desktop_lib::server::ProcessLauncher {
 public:
  explicit FailingLauncher(int error_number) : error_number_(error_number) {}
  fw::Result<doravik_desktop_lib::server::ServerProcess> spawn(const std::string&, const std::vector<std::string>&,
                                                               const std::vector<std::string>&,
                                                               const std::optional<std::filesystem::path>&) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return fw::make_error(std::strerror(error_number_));
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  int error_number_;
  mutable std::mutex mutex_;
  int calls_ = 0;
};

}  // namespace seams_fixture
