/*
 * Reads single arguments out of a command call and converts them to C++ values, or fails with a
 * message that shows what arrived instead. The readers that take a call go through one lookup,
 * which refuses a bytes body and reports a missing required key; they then test the JSON type and
 * add the key and command name to the message. The field readers take a bare JSON value, so their
 * messages carry no such context. FW_TRY passes a failure straight up to the caller.
 */
#include "base/args.hpp"

namespace doravik_desktop_lib {
namespace {

// The member for `key`, or an error text (a bytes body, or a missing member when required).
fw::Result<const fw::Json*> member(const fw::CommandCall& call, std::string_view key, bool required) {
  // Tested before the key is looked up, so a bytes body is refused even for an optional argument.
  if (call.is_bytes())
    return fw::invalid_argument(invalid_args_text(key, call.name(),
                                                  "command " + call.name() + " expected a value for key " +
                                                      std::string(key) + " but the IPC call used a bytes payload"));
  const fw::Json& args = call.args();
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // Points into the call's own arguments, so the result is usable only while the call lives. A
    // member holding JSON null is found here and is not a missing key.
    if (it != args.end()) return &*it;
  }
  if (required)
    return fw::invalid_argument(invalid_args_text(
        key, call.name(), "command " + call.name() + " missing required key " + std::string(key)));
  // A null pointer means absent. Only calls with required false get here, so the required readers
  // dereference the result without a test.
  return static_cast<const fw::Json*>(nullptr);
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string describe_json_value(const fw::Json& v) {
  switch (v.type()) {
    case fw::Json::value_t::null: return "null";
    case fw::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case fw::Json::value_t::number_integer:
    case fw::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case fw::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case fw::Json::value_t::string:
      // The replace handler is needed because dump() throws on invalid UTF-8 by default, and this
      // text is built while another error is being reported.
      return "string " + v.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
    case fw::Json::value_t::array: return "sequence";
    case fw::Json::value_t::object: return "map";
    case fw::Json::value_t::binary: return "byte array";
    case fw::Json::value_t::discarded: return "value";
  }
  return "value";
}

std::string type_mismatch(const fw::Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

fw::Result<std::string> read_text_field(const fw::Json& value) {
  if (!value.is_string()) return fw::invalid_argument(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

fw::Result<std::optional<std::string>> read_optional_text_field(const fw::Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(FW_TRY(read_text_field(value)));
}

fw::Result<std::optional<bool>> read_optional_flag_field(const fw::Json& value) {
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return fw::invalid_argument(type_mismatch(value, "a boolean"));
  return std::optional<bool>(value.get<bool>());
}

fw::Result<fw::Json> read_required_record(const fw::CommandCall& call, std::string_view key, std::string_view) {
  // Copies the member without a type test: a JSON null or a number passes through to the record's
  // reader.
  return *FW_TRY(member(call, key, true));
}

fw::Result<std::string> read_required_string(const fw::CommandCall& call, std::string_view key) {
  const fw::Json& v = *FW_TRY(member(call, key, true));
  if (!v.is_string()) return fw::invalid_argument(invalid_args_text(key, call.name(), type_mismatch(v, "a string")));
  return v.get<std::string>();
}

fw::Result<std::optional<uint16_t>> read_optional_u16(const fw::CommandCall& call, std::string_view key) {
  const fw::Json* v = FW_TRY(member(call, key, false));
  if (!v || v->is_null()) return std::optional<uint16_t>();
  if (v->is_number_unsigned() || v->is_number_integer()) {
    // is_number_integer() is also true for unsigned numbers. One above the int64_t range, such as
    // 9223372036854775808, turns negative here and is refused too; the message prints the original
    // digits through dump().
    if (v->is_number_integer() && v->get<int64_t>() < 0)
      return fw::invalid_argument(
          invalid_args_text(key, call.name(), "invalid value: integer `" + v->dump() + "`, expected u16"));
    uint64_t n = v->get<uint64_t>();
    // Must come before the narrowing cast: 65535 passes, while 65536 would wrap to 0.
    if (n > 65535)
      return fw::invalid_argument(
          invalid_args_text(key, call.name(), "invalid value: integer `" + v->dump() + "`, expected u16"));
    return std::optional<uint16_t>(static_cast<uint16_t>(n));
  }
  // Floating-point numbers end here even when whole: 80.0 is refused, 80 is accepted.
  return fw::invalid_argument(invalid_args_text(key, call.name(), type_mismatch(*v, "u16")));
}

fw::Result<std::optional<bool>> read_optional_bool(const fw::CommandCall& call, std::string_view key) {
  const fw::Json* v = FW_TRY(member(call, key, false));
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean())
    return fw::invalid_argument(invalid_args_text(key, call.name(), type_mismatch(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace doravik_desktop_lib
