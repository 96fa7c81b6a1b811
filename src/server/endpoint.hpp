// Endpoint rules: where the shell looks for the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace doravik_desktop_lib::server {

struct ServerEndpoint {
  std::string host;
  uint16_t port = 4141;
  std::string url;
  std::string to_command_json() const;  // {"host":..,"port":..,"url":..}
};

// The record's fields in the order of its command answer (see base/json_writer.hpp).
template <class Visit>
void for_each_field(const ServerEndpoint& e, Visit&& visit) {
  visit("host", e.host);
  visit("port", e.port);
  visit("url", e.url);
}

// A ServerEndpoint, or exactly one of the eight messages.
fw::Result<ServerEndpoint> parse_server_endpoint(std::string_view text, std::optional<uint16_t> explicit_port);
bool is_allowed_local_host(std::string_view host);
// The port rule: the reading of a port text as u16, or message 3 when it failed or gave 0.
fw::Result<uint16_t> check_port_value(std::optional<uint16_t> read);
// Stores host and port as serverHost and serverPort of the settings file; none removes the key.
// The error is the settings writer's, when the file could not be written.
[[nodiscard]] fw::Status persist_server_endpoint(std::optional<std::string> host, std::optional<uint16_t> port);

}  // namespace doravik_desktop_lib::server
