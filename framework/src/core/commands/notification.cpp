// The notification plugin's commands.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// The answer is whether the plugin was registered with the application; no system permission is
// asked about here.
void notification_is_permission_granted(Ctx& c) { answer(c.call, c.core.notification.has_value()); }

// Registration is the sole condition, so this shows no prompt and answers "granted" at once.
void notification_request_permission(Ctx& c) {
  if (!c.core.notification) return c.call.reject_text("the notification plugin is not registered");
  answer(c.call, "granted");
}

void notification_notify(Ctx& c) {
  TRY_ARG(title, need_string(c.call, "title"));
  TRY_ARG(body, opt_string(c.call, "body"));
  auto notifications = c.core.handle().notifications();
  if (!notifications) return c.call.reject_text(notifications.error());
  // An absent or null body becomes an empty string, while a body of another type was already
  // rejected through opt_string.
  answer_status(c.call, notifications->show(*title, body->value_or("")));
}

constexpr Command kCommands[] = {
    {"is_permission_granted", notification_is_permission_granted, Permit::ByDefault},
    {"request_permission", notification_request_permission, Permit::ByDefault},
    {"notify", notification_notify, Permit::ByDefault},
};

}  // namespace

Module notification_module() { return {Module::Kind::Plugin, "notification", kCommands}; }

}  // namespace fw::detail::commands
