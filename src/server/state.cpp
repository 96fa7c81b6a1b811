/*
 * Builds the status record's two JSON forms and its starting values, and counts launches and stops
 * through the gate. enter() and leave() share a mutex with close_and_take(), which sleeps until
 * the count is back at zero. The app-handle functions also work when no supervision state is
 * managed.
 */
#include "server/state.hpp"

#include "base/json_writer.hpp"

namespace doravik_desktop_lib::server {

std::string ServerStatusPayload::to_command_json() const { return record_json(*this); }

fw::Json ServerStatusPayload::to_event_detail() const { return record_object(*this); }

std::string format_host_port(std::string_view host, uint16_t port) {
  std::string h(host);
  // Brackets keep an IPv6 host's colons apart from the port's: "fd00::1" and 4141 give
  // "[fd00::1]:4141". The host must arrive without brackets.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string format_server_url(std::string_view host, uint16_t port) { return "http://" + format_host_port(host, port); }

ServerManagerData initial_server_manager(uint16_t port) {
  ServerManagerData d;
  d.server_status.state = "starting";
  d.server_status.url = format_server_url("127.0.0.1", port);
  d.server_status.host = "127.0.0.1";
  d.server_status.port = port;
  d.server_status.managed = false;
  d.server_status.distribution = "direct";
  d.server_status.message = "Connecting to local Doravik server on " + format_host_port("127.0.0.1", port) + "\u2026";
  d.server_status.error = std::nullopt;
  return d;
}

bool LaunchGate::enter() {
  std::lock_guard lock(mutex_);
  // Test and count happen under one lock, so close_and_take() cannot overlook a caller that was
  // let in.
  if (closed_) return false;
  ++inside_;
  return true;
}

void LaunchGate::leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0) drained_.notify_all();
}

bool LaunchGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

SupervisionDeps supervision_deps(const fw::AppHandle& app) {
  if (auto* state = app.state<ServerManagerState>()) return state->deps;
  return SupervisionDeps::real();
}

void clear_bootstrap_flag(const fw::AppHandle& app) {
  auto* state = app.state<ServerManagerState>();
  if (!state) return;
  auto lock = state->lock();
  if (lock.broken()) return;
  lock->bootstrap_running = false;
}

}  // namespace doravik_desktop_lib::server
