// The endpoint text of the settings field and of set_server_endpoint, with or without a port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/endpoint.hpp"
#include "server/state.hpp"

using namespace doravik_desktop_lib::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: whether a port is given; the next two: the port.
  if (size < 3) return 0;
  std::optional<uint16_t> port;
  if (data[0] & 1) port = static_cast<uint16_t>(data[1] << 8 | data[2]);
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  auto parsed = parse_server_endpoint(text, port);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const ServerEndpoint& e = *parsed;
  FUZZ_CHECK(e.port != 0);
  FUZZ_CHECK(is_allowed_local_host(e.host));
  FUZZ_CHECK(e.url == format_server_url(e.host, e.port));
  // The URL the shell publishes must read back as the same endpoint.
  auto again = parse_server_endpoint(e.url, std::nullopt);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->host == e.host && again->port == e.port && again->url == e.url);
  return 0;
}
