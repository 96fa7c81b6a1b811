// The command bridge's request path shared by every transport: from the bytes a page sent to the
// call handed to the core, and from the answer to what the transport sends back. It knows nothing
// of the platform, so the unit tests and the fuzzer drive the very code the GTK transports run.
//
// Every byte here comes from a page and is hostile: bodies are bounded in size and nesting, every
// JSON exception is caught, and no rejection text ever repeats the bytes that were refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/command.hpp"
#include "framework/result.hpp"

namespace fw::detail {

// Commands copy and write out their arguments recursively, so a body nested deeper than this is
// refused where it enters, before any value is built from it.
inline constexpr int kMaxBridgeDepth = 128;
// Larger bodies are refused before they are parsed.
inline constexpr size_t kMaxBridgeBodyBytes = size_t{64} << 20;

// A JSON body is exactly one document (nothing but white space after it, no NUL byte anywhere),
// valid UTF-8, nested at most kMaxBridgeDepth levels; an empty text stands for the empty object.
// A bytes body is taken as it is.

// A call as a transport decoded it, ready for BackendHost::invoke.
struct BridgeCall {
  std::string command;
  CommandCall::Body body;
};

// A command name as it travels in a request path: percent-encoded, and after decoding valid UTF-8
// without control characters.
Result<std::string> decode_command_name(std::string_view encoded);

// The scheme transport: POST fwipc://localhost/<percent-encoded command>[?body=bytes].
Result<BridgeCall> decode_scheme_call(std::string_view path, bool bytes_body, std::string_view raw_body);

// A message of the script-message transport, as the trusted script world posts it:
// {"kind":"invoke","cmd":..,"bytes":..,"body":..,"href":..} or {"kind":"drag"}. A bytes body
// travels as base64.
struct ScriptMessage {
  enum class Kind { Invoke, Drag };
  Kind kind = Kind::Invoke;
  std::string href;  // the top frame's location as the trusted world read it
  BridgeCall call;
};
Result<ScriptMessage> decode_script_message(std::string_view text);

// A rejection's JSON text (a JSON string; invalid UTF-8 in it is replaced).
std::string rejection_json(std::string_view text);

// What the scheme transport sends back: a JSON text with 200 or 400, or raw bytes with 200.
struct SchemeReply {
  int status = 400;
  const char* content_type = "application/json";
  std::string body;
};
SchemeReply scheme_reply(Answer answer);

// What the script-message transport sends back: "1" and the JSON text, "0" and the rejection's
// JSON text, or "2" and the base64 of the bytes.
std::string script_reply(const Answer& answer);

}  // namespace fw::detail
