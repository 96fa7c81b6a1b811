// Reading named arguments of a command call. Every failure is already the full rejection text
// ("invalid args `{key}` for command `{cmd}`: {reason}"), ready for CommandCall::reject_text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace doravik_desktop_lib {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The raw member value (present and not a bytes body); for record arguments, which their own
// readers convert. Null counts as the wrong type for a required record.
fw::Result<fw::Json> read_required_record(const fw::CommandCall& call, std::string_view key,
                                          std::string_view record_name);
fw::Result<std::string> read_required_string(const fw::CommandCall& call, std::string_view key);
// Absent or null: none. A JSON integer from 0 to 65535 otherwise.
fw::Result<std::optional<uint16_t>> read_optional_u16(const fw::CommandCall& call, std::string_view key);
fw::Result<std::optional<bool>> read_optional_bool(const fw::CommandCall& call, std::string_view key);

// The state object of type T, or the state-not-registered rejection text.
template <class T>
fw::Result<T*> read_state(const fw::CommandCall& call) {
  if (T* s = call.app().state<T>()) return s;
  return fw::unavailable("state not managed for field `state` on command `" + call.name() +
                         "`. You must call `.manage()` before using this command");
}

// The type-mismatch description of the JSON reader: "invalid type: {what}, expected {expected}".
std::string type_mismatch(const fw::Json& value, std::string_view expected);
std::string describe_json_value(const fw::Json& value);

// Fields of a record argument (TrayStatusPayload, DesktopNotificationPayload), with the reader's
// bare message on failure; the record's own reader adds the context. Null is none for the
// optional forms and a type mismatch for the required one.
fw::Result<std::string> read_text_field(const fw::Json& value);
fw::Result<std::optional<std::string>> read_optional_text_field(const fw::Json& value);
fw::Result<std::optional<bool>> read_optional_flag_field(const fw::Json& value);

}  // namespace doravik_desktop_lib
