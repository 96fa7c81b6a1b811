// The event module: events for the pages, dispatched on the window object of each page.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {


// Event names reach a script: only a plain alphabet is allowed in them.
Result<std::string> event_name(const CommandCall& call) {
  auto name = need_string(call, "event");
  if (!name) return name;
  if (name->empty()) return make_error(invalid(call, "event", "an event name cannot be empty"));
  for (char ch : *name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok)
      return make_error(invalid(call, "event", "event names may only hold letters, digits, '-', '/', ':' and '_'"));
  }
  return name;
}

std::string event_script(const std::string& name, const Json& payload) {
  return "window.dispatchEvent(new CustomEvent(" + Json(name).dump() + ", { detail: " + payload.dump() + " }));";
}

Json payload_of(const CommandCall& call) {
  const Json* p = member(call, "payload");
  return p ? *p : Json();
}

void event_emit(Ctx& c) {
  TRY_ARG(name, event_name(c.call));
  std::string script = event_script(*name, payload_of(c.call));
  // eval fails only once the loop has ended, when no page is left to hear the event.
  for (auto& w : all_windows(c.core)) (void)w->eval(script);
  c.call.resolve("null");
}

void event_emit_to(Ctx& c) {
  TRY_ARG(target, need_string(c.call, "target"));
  TRY_ARG(name, event_name(c.call));
  auto w = find_window(c.core, *target);
  if (!w) return c.call.reject_text("window not found: " + *target);
  answer_status(c.call, w->eval(event_script(*name, payload_of(c.call))));
}

constexpr Command kCommands[] = {
    {"emit", event_emit, Permit::ByDefault},
    {"emit_to", event_emit_to, Permit::ByDefault},
};

}  // namespace

Module event_module() { return {Module::Kind::Core, "event", kCommands}; }

}  // namespace fw::detail::commands
