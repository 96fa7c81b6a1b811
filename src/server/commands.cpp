#include "server/commands.hpp"

#include "base/args.hpp"
#include "framework/app.hpp"
#include "server/bootstrap.hpp"
#include "server/endpoint.hpp"
#include "server/state.hpp"
#include "server/stop.hpp"

namespace doravik_desktop_lib {

namespace {

using server::ServerManagerState;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr uint16_t kDefaultPort = 4141;

// What the readers answer once the state's lock has been broken: the data behind it is not to be
// trusted, so they report the default endpoint instead.
server::ServerStatusPayload status_fallback() {
  server::ServerStatusPayload status;
  status.state = "error";
  status.url = server::format_server_url(kDefaultHost, kDefaultPort);
  status.host = kDefaultHost;
  status.port = kDefaultPort;
  status.managed = false;
  status.distribution = "direct";
  status.message = "Internal server state lock error";
  status.error = "Failed to read desktop server state";
  return status;
}

server::ServerEndpoint endpoint_fallback() {
  return {kDefaultHost, kDefaultPort, server::format_server_url(kDefaultHost, kDefaultPort)};
}

}  // namespace

void get_server_status(fw::CommandCall& call) {
  auto state = read_state<ServerManagerState>(call);
  if (!state) return call.reject_text(state.error());
  std::optional<server::ServerStatusPayload> copy;
  {
    auto lock = (*state)->lock();
    if (!lock.broken()) copy = lock->server_status;
  }
  call.resolve(copy.value_or(status_fallback()).to_command_json());
}

void get_server_endpoint(fw::CommandCall& call) {
  auto state = read_state<ServerManagerState>(call);
  if (!state) return call.reject_text(state.error());
  std::optional<server::ServerEndpoint> copy;
  {
    auto lock = (*state)->lock();
    if (!lock.broken()) {
      const auto& s = lock->server_status;
      copy = server::ServerEndpoint{s.host, s.port, s.url};
    }
  }
  call.resolve(copy.value_or(endpoint_fallback()).to_command_json());
}

void set_server_endpoint(fw::CommandCall& call) {
  auto endpoint_text = read_required_string(call, "endpoint");
  if (!endpoint_text) return call.reject_text(endpoint_text.error());
  auto explicit_port = read_optional_u16(call, "port");
  if (!explicit_port) return call.reject_text(explicit_port.error());

  auto parsed = server::parse_server_endpoint(*endpoint_text, *explicit_port);
  if (!parsed) return call.reject_text(parsed.error());
  const server::ServerEndpoint& endpoint = *parsed;

  // Saved before any state changes; the default endpoint is kept as no keys at all. An endpoint
  // that could not be saved is refused rather than used for this run only and silently forgotten.
  const bool is_default = endpoint.host == kDefaultHost && endpoint.port == kDefaultPort;
  fw::Status saved = is_default ? server::persist_server_endpoint(std::nullopt, std::nullopt)
                                : server::persist_server_endpoint(endpoint.host, endpoint.port);
  if (!saved) return call.reject_text(saved.error());

  const fw::AppHandle& app = call.app();
  bool changed = false;
  if (auto* state = app.state<ServerManagerState>()) {
    auto lock = state->lock();
    if (!lock.broken()) {
      auto& status = lock->server_status;
      changed = endpoint.host != status.host || endpoint.port != status.port;
      status.host = endpoint.host;
      status.port = endpoint.port;
      status.url = endpoint.url;
      status.state = "starting";
      status.managed = false;
      status.error.reset();
      status.message = "Checking for local Doravik server on " + server::format_host_port(endpoint.host, endpoint.port) +
                       "\u2026";
      if (changed) ++lock->generation;
    }
  }
  // Both run without the lock: the stop waits for the old process, the start spawns a thread.
  if (changed) server::stop_managed_server(app);
  server::start_server_bootstrap(app);
  call.resolve(endpoint.to_command_json());
}

void retry_server_bootstrap(fw::CommandCall& call) {
  server::start_server_bootstrap(call.app());
  call.resolve("null");
}

void get_desktop_distribution(fw::CommandCall& call) { call.resolve("\"direct\""); }

}  // namespace doravik_desktop_lib
