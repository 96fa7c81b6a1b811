// The argument readers, answer helpers and window lookups of the framework's command handlers.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

// ------------------------------------------------------------------------- argument reading

std::string invalid(const CommandCall& call, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: " + std::string(why);
}

// The pointer leads into the call's own body, so it must not outlive the call. A member that is
// present with the value null gives a non-null pointer; callers that treat null as absent check
// for it themselves, as opt_string does.
const Json* member(const CommandCall& call, const char* key) {
  if (call.is_bytes()) return nullptr;
  const Json& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::string> need_string(const CommandCall& call, const char* key) {
  // Checked ahead of member, which would return null for a bytes body and make the error blame a
  // missing key.
  if (call.is_bytes())
    return make_error(invalid(call, key, "command " + call.name() + " expected a value for key " + key +
                                             " but the IPC call used a bytes payload"));
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_string()) return make_error(invalid(call, key, "expected a string"));
  return v->get<std::string>();
}

// There are three outcomes: an error for a value of the wrong type, an empty optional for an
// absent or null member, and the string otherwise. A bytes body counts as absent.
Result<std::optional<std::string>> opt_string(const CommandCall& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return make_error(invalid(call, key, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// The bounds are inclusive. A number written with a fraction, such as 1.0, is parsed as floating
// point and refused. `hi` must be below the int64_t maximum, because hi + 1 is formed below.
Result<int64_t> need_int(const CommandCall& call, const char* key, int64_t lo, int64_t hi) {
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_number_integer()) return make_error(invalid(call, key, "expected an integer"));
  // An unsigned value beyond int64_t would wrap when converted: 18446744073709551615 would become
  // -1 and pass as an exit code. Anything above `hi` is replaced by hi + 1, here 2147483648, which
  // the range check then refuses.
  int64_t n = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(hi) ? hi + 1 : v->get<int64_t>();
  if (n < lo || n > hi)
    return make_error(invalid(call, key, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi)));
  return n;
}

Result<bool> need_bool(const CommandCall& call, const char* key) {
  const Json* v = member(call, key);
  if (!v) return make_error(invalid(call, key, "command " + call.name() + " missing required key " + key));
  if (!v->is_boolean()) return make_error(invalid(call, key, "expected a boolean"));
  return v->get<bool>();
}

void answer(CommandCall& call, const OrderedJson& value) { call.resolve(value.dump()); }

// A success has no value to report, so the page receives JSON null.
void answer_status(CommandCall& call, const Status& s) {
  if (s) {
    call.resolve("null");
  } else {
    call.reject_text(s.error());
  }
}

// ---------------------------------------------------------------------------------- windows

std::shared_ptr<Window> find_window(AppCore& core, const std::string& label) {
  std::lock_guard lock(core.mutex);
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can loop and call into the windows without holding the core's
// mutex. A window added afterwards is not in it.
std::vector<std::shared_ptr<Window>> all_windows(AppCore& core) {
  std::lock_guard lock(core.mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : core.windows) out.push_back(w);
  return out;
}

// A null result for a bad or unknown label means the call has already been rejected, so the caller
// just returns.
std::shared_ptr<Window> target_window(Ctx& c) {
  auto label = opt_string(c.call, "label");
  if (!label) {
    c.call.reject_text(label.error());
    return nullptr;
  }
  // `label` is a Result around an optional: the check above tested the Result, this one tests
  // whether a label was given, and **label is the string itself.
  if (!*label) return c.window;
  auto w = find_window(c.core, **label);
  if (!w) c.call.reject_text("window not found: " + **label);
  return w;
}

}  // namespace fw::detail::commands
