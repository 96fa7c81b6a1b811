// The supervision state and the server status record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/guarded.hpp"
#include "framework/json.hpp"
#include "server/attempt_threads.hpp"
#include "server/process.hpp"
#include "server/seams.hpp"

namespace doravik_desktop_lib::server {

struct ServerStatusPayload {
  std::string state;  // "starting", "ready" or "error"
  std::string url;
  std::string host;
  uint16_t port = 0;
  bool managed = false;
  std::string distribution = "direct";
  std::string message;
  std::optional<std::string> error;

  // Command answer: compact, keys in the order of for_each_field.
  std::string to_command_json() const;
  // Event detail: the same fields, keys in ascending order.
  fw::Json to_event_detail() const;
};

// The record's fields, once, for both its forms (see base/json_writer.hpp).
template <class Visit>
void for_each_field(const ServerStatusPayload& s, Visit&& visit) {
  visit("state", s.state);
  visit("url", s.url);
  visit("host", s.host);
  visit("port", s.port);
  visit("managed", s.managed);
  visit("distribution", s.distribution);
  visit("message", s.message);
  visit("error", s.error);
}

struct ServerManagerData {
  ServerStatusPayload server_status;
  std::optional<ServerProcess> server_process;
  bool bootstrap_running = false;
  // Incremented when set_server_endpoint changes the host or port; a running attempt that sees a
  // different value than it was accepted under publishes nothing more.
  uint64_t generation = 0;
};

// Keeps a launched server from outliving the shell. Launching and stopping happen outside the
// state lock, so for a moment a process can be in no one's view: spawned but not yet stored, or
// taken out but not yet reaped. Each such operation runs "inside" the gate. The exit path closes
// it: no launch or ordinary stop begins afterwards, and the exit path waits until everything
// inside has left before it takes the held process, so what it takes is all there is to stop.
// Thread-safe. Lock order: the gate's mutex before the state lock, never the other way round.
class LaunchGate {
 public:
  // Counts the caller in until leave(); false (not counted) once the exit path has begun.
  bool enter();
  void leave();
  // Closes the gate for good, waits until nothing is inside, then runs take with the gate's mutex
  // still held (so nothing can enter in between) and counts the caller in. Blocks while a launch
  // or a stop is under way (at most a spawn, or a stop's grace period and final wait).
  template <class Take>
  auto close_and_take(Take take) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    drained_.wait(lock, [this] { return inside_ == 0; });
    auto taken = take();
    ++inside_;
    return taken;
  }
  bool closed() const;

  // Leaves the gate when a scope that entered it ends, however it ends (null: nothing to leave).
  struct Leave {
    LaunchGate* gate;
    ~Leave() {
      if (gate) gate->leave();
    }
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  bool closed_ = false;
  int inside_ = 0;
};

class ServerManagerState : public fw::Guarded<ServerManagerData> {
 public:
  explicit ServerManagerState(ServerManagerData initial, SupervisionDeps deps = SupervisionDeps::real())
      : fw::Guarded<ServerManagerData>(std::move(initial)), deps(std::move(deps)) {}
  // Fixed from construction on, so read without the lock. Declared first so that it outlives the
  // attempt threads that use it.
  const SupervisionDeps deps;
  LaunchGate gate;
  AttemptThreads attempts;
};

// The state's clock, environment and launcher; the real ones when the state is not managed.
SupervisionDeps supervision_deps(const fw::AppHandle& app);

// The host, ':' and the port; the host in brackets when it contains ':'.
std::string format_host_port(std::string_view host, uint16_t port);
// "http://" and format_host_port.
std::string format_server_url(std::string_view host, uint16_t port);
// The value run_app creates: starting, 127.0.0.1 on the start-up port.
ServerManagerData initial_server_manager(uint16_t port);
// Clears bootstrap_running when the lock is intact.
void clear_bootstrap_flag(const fw::AppHandle& app);

}  // namespace doravik_desktop_lib::server
