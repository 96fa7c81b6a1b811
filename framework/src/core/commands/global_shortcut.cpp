// The global-shortcut plugin's commands.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// Three steps can each reject the call with their own error text: reading the argument, getting
// the shortcuts object and parsing the text. Only a parsed shortcut reaches the registration,
// whose status becomes the answer.
void shortcut_register(Ctx& c) {
  TRY_ARG(text, need_string(c.call, "shortcut"));
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  auto parsed = shortcuts->parse(*text);
  if (!parsed) return c.call.reject_text(parsed.error());
  answer_status(c.call, shortcuts->register_shortcut(*parsed));
}

void shortcut_unregister_all(Ctx& c) {
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  answer_status(c.call, shortcuts->unregister_all());
}

// Text that does not parse is a rejection, not `false`; `false` means a valid shortcut that is not
// in the registered list.
void shortcut_is_registered(Ctx& c) {
  TRY_ARG(text, need_string(c.call, "shortcut"));
  auto shortcuts = c.core.handle().global_shortcuts();
  if (!shortcuts) return c.call.reject_text(shortcuts.error());
  auto parsed = shortcuts->parse(*text);
  if (!parsed) return c.call.reject_text(parsed.error());
  bool found = false;
  // Compares parsed shortcuts and not their text, so spellings that parse to equal values count as
  // the same one.
  for (const Shortcut& s : shortcuts->registered()) found = found || s == *parsed;
  answer(c.call, found);
}

// Even the query is permitted only on purpose, unlike the queries of the app module.
constexpr Command kCommands[] = {
    {"register", shortcut_register, Permit::OnPurpose},
    {"unregister_all", shortcut_unregister_all, Permit::OnPurpose},
    {"is_registered", shortcut_is_registered, Permit::OnPurpose},
};

}  // namespace

Module global_shortcut_module() { return {Module::Kind::Plugin, "global-shortcut", kCommands}; }

}  // namespace fw::detail::commands
