// Health probe: a minimal blocking HTTP/1.1 client on a TCP socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace doravik_desktop_lib::server {

struct ProbeOutcome {
  bool healthy = false;
  std::optional<uint32_t> active_sessions;  // only when healthy
};

struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};

ProbeOutcome probe_server(const std::string& host, uint16_t port);
std::optional<HttpAnswer> http_get_local(const std::string& host, uint16_t port, const std::string& path);
std::optional<std::string> decode_chunked_body(std::string_view body);
std::string choose_response_body(std::optional<std::string> decoded, std::string_view raw);
// Reads a health answer body (exposed for the fuzzer).
ProbeOutcome read_health_body(std::string_view body);
// Parses received bytes as an answer head and body (exposed for the fuzzer).
std::optional<HttpAnswer> parse_http_answer(std::string_view received);

}  // namespace doravik_desktop_lib::server
