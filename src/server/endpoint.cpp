/*
 * Turns the endpoint text a user enters into a checked host, port and URL, and writes the chosen
 * endpoint to the settings. The parser narrows one view of the text step by step: scheme, trailing
 * slash, then the split into host and port. The host then has to pass the local-host rule before a
 * URL is built. Parsing stores nothing, so a caller saves the result as a separate step.
 */
#include "server/endpoint.hpp"

#include "base/json_writer.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "server/state.hpp"

namespace doravik_desktop_lib::server {

namespace {

// commands.cpp holds the same default for deciding whether an endpoint is stored as no keys, so
// the two values have to change together.
constexpr uint16_t kDefaultPort = 4141;

constexpr const char* kNothingToParse = "Enter a local server address such as 127.0.0.1:4141.";
constexpr const char* kContainsSpaces = "Server endpoint cannot contain spaces.";
constexpr const char* kBadPort = "Port must be a number between 1 and 65535.";
constexpr const char* kBadScheme = "Only http:// local or private LAN endpoints are supported.";
constexpr const char* kPathOrCredentials =
    "Endpoint must be a host and port (for example 127.0.0.1:4141) without a path or credentials.";
constexpr const char* kUnclosedBracket = "Malformed IPv6 address; expected format like [::1]:4141.";
constexpr const char* kAfterBracket = "Malformed IPv6 endpoint; expected format like [::1]:4141.";
constexpr const char* kHostNotAllowed =
    "Only localhost, loopback, or private LAN hosts are allowed (for example 127.0.0.1:4141, "
    "localhost:4141, or 192.168.x.x:4141).";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A dotted name under .local or .localhost: every label 1-63 of [a-z0-9-], no dash at either end.
bool is_local_dns_name(std::string_view host) {
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++labels;
    // Emptiness is tested before front() and back(), which need a character. It also refuses
    // ".local" and "a..local".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

}  // namespace

std::string ServerEndpoint::to_command_json() const { return record_json(*this); }

fw::Result<uint16_t> check_port_value(std::optional<uint16_t> read) {
  if (!read || *read == 0) return fw::invalid_argument(kBadPort);
  return *read;
}

bool is_allowed_local_host(std::string_view raw) {
  // Normalised here as well as in the parser, since the name check below accepts lower case only.
  const std::string host = ascii_lower(trim_white_space(raw));
  if (host.empty() || host.size() > 253) return false;
  if (host == "localhost" || host == "doravik.localhost") return true;
  if (auto v4 = parse_ipv4_strict(host)) {
    const auto& b = *v4;
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  if (auto v6 = parse_ipv6(host)) {
    const auto& b = *v6;
    bool loopback = b[15] == 1;
    for (size_t k = 0; k < 15; ++k) loopback = loopback && b[k] == 0;
    // The mask ignores the lowest bit, so fc and fd both match: fd00::1 gives 0xFD & 0xFE = 0xFC,
    // while fe80::1 gives 0xFE and is refused.
    return loopback || (b[0] & 0xFE) == 0xFC;
  }
  if (ends_with(host, ".localhost") || ends_with(host, ".local")) return is_local_dns_name(host);
  return false;
}

fw::Result<ServerEndpoint> parse_server_endpoint(std::string_view text, std::optional<uint16_t> explicit_port) {
  std::string_view rest = trim_white_space(text);
  if (rest.empty()) return fw::invalid_argument(kNothingToParse);
  if (contains_white_space(rest)) return fw::invalid_argument(kContainsSpaces);
  // A zero here is refused even when the text carries a port of its own.
  if (explicit_port && *explicit_port == 0) return fw::invalid_argument(kBadPort);

  if (size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (scheme_end != 4 || ascii_lower(rest.substr(0, 4)) != "http") return fw::invalid_argument(kBadScheme);
    rest.remove_prefix(scheme_end + 3);
  } else {
    // Without this, "https:4141" would be split as host "https" and port 4141 and be refused with
    // the host message instead of the scheme one.
    const std::string lower = ascii_lower(rest);
    for (std::string_view refused : {"https:", "file:", "javascript:", "ftp:"}) {
      if (starts_with(lower, refused)) return fw::invalid_argument(kBadScheme);
    }
  }

  if (ends_with(rest, "/")) rest.remove_suffix(1);
  if (rest.empty()) return fw::invalid_argument(kNothingToParse);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return fw::invalid_argument(kPathOrCredentials);

  // A port in the text wins over the explicit one, and that over the default: "localhost:4200"
  // with 5000 gives 4200, "localhost" with 5000 gives 5000.
  const uint16_t fallback_port = explicit_port.value_or(kDefaultPort);
  std::string_view host_text;
  uint16_t port = fallback_port;
  auto port_from_text = [](std::string_view port_text) { return check_port_value(parse_u16_decimal(port_text)); };

  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fw::invalid_argument(kUnclosedBracket);
    // For "[::1]:4141" close is 4, so the host is the 3 characters "::1" and ":4141" remains.
    host_text = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fw::invalid_argument(kAfterBracket);
      port = FW_TRY(port_from_text(after.substr(1)));
    }
  } else if (parse_ipv6(rest)) {
    // A bare IPv6 address is never split at a colon: "fd00::1:8080" is one address.
    host_text = rest;
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host_text = rest.substr(0, colon);
    port = FW_TRY(port_from_text(rest.substr(colon + 1)));
  } else {
    host_text = rest;
  }

  std::string host = ascii_lower(trim_white_space(host_text));
  if (!is_allowed_local_host(host)) return fw::invalid_argument(kHostNotAllowed);
  // Built before the return, which moves host away.
  std::string url = format_server_url(host, port);
  return ServerEndpoint{std::move(host), port, std::move(url)};
}

fw::Status persist_server_endpoint(std::optional<std::string> host, std::optional<uint16_t> port) {
  // Loaded first so that only these two fields are replaced in what gets saved. Both are assigned
  // each time, so passing just one clears the other.
  PersistedDesktopConfig config = load_desktop_config();
  config.server_host = std::move(host);
  config.server_port = port;
  return save_desktop_config(config);
}

}  // namespace doravik_desktop_lib::server
