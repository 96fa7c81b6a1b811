#include "core/bridge.hpp"

#include "core/base64.hpp"

namespace fw::detail {

namespace {

// The deepest nesting of arrays and objects in a JSON text, counted without building anything;
// stops counting once past the limit. Exact for every text that parses, which is all that matters:
// a text that does not parse is refused anyway.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxBridgeDepth) break;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// A member of the message object, only when it has the type the trusted script always sends.
const Json* typed_member(const Json& object, const char* key, Json::value_t type) {
  auto it = object.find(key);
  if (it == object.end() || it->type() != type) return nullptr;
  return &*it;
}

// Names are echoed in rejections ("Command {} not found"), so they are text, never raw bytes.
Status check_command_name(const std::string& name) {
  if (name.empty()) return make_error("the command name is missing");
  if (!is_utf8(name)) return make_error("the command name is not valid UTF-8");
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return make_error("the command name holds a control character");
  return {};
}

// One JSON document, bounded in nesting; the size is the caller's to bound.
Result<Json> parse_document(std::string_view text) {
  if (text.empty()) return Json::object();
  // The parser would stop at a NUL as at the end of the text and take what came before for the
  // whole body.
  if (text.find('\0') != std::string_view::npos)
    return make_error("the command arguments are not one JSON document: they hold a NUL byte");
  if (nesting_depth(text) > kMaxBridgeDepth)
    return make_error("the command arguments are nested more than " + std::to_string(kMaxBridgeDepth) +
                      " levels deep");
  // The parser's own messages quote the text they stopped at, which may be invalid UTF-8: the
  // rejection names the position only.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return make_error("the command arguments are not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const Json::out_of_range&) {
    return make_error("the command arguments are not valid JSON: a number is out of range");
  } catch (const Json::exception&) {
    return make_error("the command arguments are not valid JSON");
  }
}

// A call body: raw bytes as they are, or a JSON text read by parse_document.
Result<CommandCall::Body> decode_bridge_body(std::string_view raw, bool bytes) {
  if (raw.size() > kMaxBridgeBodyBytes) return make_error("the command arguments are too large (more than 64 MiB)");
  if (bytes) return CommandCall::Body(std::vector<uint8_t>(raw.begin(), raw.end()));
  return CommandCall::Body(FW_TRY(parse_document(raw)));
}

}  // namespace

Result<std::string> decode_command_name(std::string_view encoded) {
  std::string name;
  name.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    int hi = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(encoded[i + 2]) : -1;
    if (lo < 0) return make_error("the command name is not properly percent-encoded");
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  FW_TRY(check_command_name(name));
  return name;
}

Result<BridgeCall> decode_scheme_call(std::string_view path, bool bytes_body, std::string_view raw_body) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name = FW_TRY(decode_command_name(path));
  CommandCall::Body body = FW_TRY(decode_bridge_body(raw_body, bytes_body));
  return BridgeCall{std::move(name), std::move(body)};
}

Result<ScriptMessage> decode_script_message(std::string_view text) {
  // The message carries a bytes body as base64, a third larger than the body itself.
  if (text.size() > kMaxBridgeBodyBytes / 3 * 4 + 4096)
    return make_error("the command arguments are too large (more than 64 MiB)");
  auto parsed = parse_document(text);
  if (!parsed || !parsed->is_object()) return make_error("malformed bridge message");
  const Json& msg = *parsed;
  const Json* kind = typed_member(msg, "kind", Json::value_t::string);
  if (!kind) return make_error("malformed bridge message");
  ScriptMessage out;
  if (*kind == "drag") {
    out.kind = ScriptMessage::Kind::Drag;
    return out;
  }
  if (*kind != "invoke") return make_error("unknown bridge message");
  const Json* href = typed_member(msg, "href", Json::value_t::string);
  const Json* cmd = typed_member(msg, "cmd", Json::value_t::string);
  const Json* body = typed_member(msg, "body", Json::value_t::string);
  const Json* bytes = typed_member(msg, "bytes", Json::value_t::boolean);
  if (!href || !cmd || !body || !bytes) return make_error("malformed bridge message");
  out.href = href->get<std::string>();
  out.call.command = cmd->get<std::string>();
  FW_TRY(check_command_name(out.call.command));
  const std::string& raw = body->get_ref<const std::string&>();
  if (bytes->get<bool>()) {
    auto decoded = base64_decode(raw);
    if (!decoded) return make_error("the bytes body is not valid base64");
    out.call.body = FW_TRY(
        decode_bridge_body(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()), true));
  } else {
    out.call.body = FW_TRY(decode_bridge_body(raw, false));
  }
  return out;
}

std::string rejection_json(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

SchemeReply scheme_reply(Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::Resolved: return SchemeReply{200, "application/json", std::move(answer.body)};
    case Answer::Kind::Rejected: return SchemeReply{400, "application/json", std::move(answer.body)};
    case Answer::Kind::Bytes: return SchemeReply{200, "application/octet-stream", std::move(answer.body)};
  }
  return SchemeReply{400, "application/json", rejection_json("unknown answer")};
}

std::string script_reply(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Resolved: return "1" + answer.body;
    case Answer::Kind::Rejected: return "0" + answer.body;
    case Answer::Kind::Bytes: return "2" + base64_encode(answer.body);
  }
  return "0" + rejection_json("unknown answer");
}

}  // namespace fw::detail
