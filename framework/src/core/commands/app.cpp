// The app module: the application's identity, showing and hiding all its windows, exit and restart.
#include <cstdint>
#include <limits>

#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

void app_version(Ctx& c) { answer(c.call, c.core.ctx->package.version.to_string()); }
void app_name(Ctx& c) { answer(c.call, c.core.ctx->package.name); }
void app_identifier(Ctx& c) { answer(c.call, c.core.ctx->config.identifier); }

// Stops at the first window that fails and rejects with its error; windows already shown stay
// shown. With no windows at all it resolves.
void app_show(Ctx& c) {
  for (auto& w : all_windows(c.core))
    if (Status s = w->show(); !s) return c.call.reject_text(s.error());
  c.call.resolve("null");
}

void app_hide(Ctx& c) {
  for (auto& w : all_windows(c.core))
    if (Status s = w->hide(); !s) return c.call.reject_text(s.error());
  c.call.resolve("null");
}

// `code` may be left out, which means 0, but when present it must be an integer that fits 32 bits;
// an explicit null is refused.
void app_exit(Ctx& c) {
  int code = 0;
  if (member(c.call, "code")) {
    TRY_ARG(n, need_int(c.call, "code", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    code = static_cast<int>(*n);
  }
  // The call is answered before the exit is requested, so the page's answer does not depend on
  // what still runs during shutdown.
  c.call.resolve("null");
  c.core.handle().exit(code);
}

void app_restart(Ctx& c) {
  // Answered first for the same reason as in app_exit.
  c.call.resolve("null");
  c.core.handle().restart();
}

// The three queries are permitted by default; whatever changes the windows or ends the process has
// to be permitted on purpose.
constexpr Command kCommands[] = {
    {"version", app_version, Permit::ByDefault},
    {"name", app_name, Permit::ByDefault},
    {"identifier", app_identifier, Permit::ByDefault},
    {"app_show", app_show, Permit::OnPurpose},
    {"app_hide", app_hide, Permit::OnPurpose},
    {"exit", app_exit, Permit::OnPurpose},
    {"restart", app_restart, Permit::OnPurpose},
};

}  // namespace

Module app_module() { return {Module::Kind::Core, "app", kCommands}; }

}  // namespace fw::detail::commands
