// The supervision state and the server status record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/guarded.hpp"
#include "framework/json.hpp"
#include "server/process.hpp"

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

  // Command answer: compact, keys in declared order.
  std::string to_command_json() const;
  // Event detail: keys in ascending order.
  fw::Json to_event_detail() const;
};

struct ServerManagerData {
  ServerStatusPayload server_status;
  std::optional<ServerProcess> server_process;
  bool bootstrap_running = false;
  // Incremented when set_server_endpoint changes the host or port; a running attempt that sees a
  // different value than it was accepted under publishes nothing more.
  uint64_t generation = 0;
};

class ServerManagerState : public fw::Guarded<ServerManagerData> {
 public:
  explicit ServerManagerState(ServerManagerData initial) : fw::Guarded<ServerManagerData>(std::move(initial)) {}
};

// The host, ':' and the port; the host in brackets when it contains ':'.
std::string format_host_port(std::string_view host, uint16_t port);
// "http://" and format_host_port.
std::string format_server_url(std::string_view host, uint16_t port);
// The value run_app creates: starting, 127.0.0.1 on the start-up port.
ServerManagerData initial_server_manager(uint16_t port);
// Clears bootstrap_running when the lock is intact.
void clear_bootstrap_flag(const fw::AppHandle& app);

}  // namespace doravik_desktop_lib::server
