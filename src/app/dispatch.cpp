#include "app/dispatch.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "context/context.hpp"
#include "framework/app.hpp"
#include "hotkey/hotkey.hpp"
#include "notify/notify.hpp"
#include "server/commands.hpp"
#include "tray/tray.hpp"
#include "updater/update.hpp"

namespace doravik_desktop_lib {
namespace {

enum class Runs { AtOnce, Task };

struct Route {
  std::string_view name;
  void (*handler)(fw::CommandCall&);
  Runs runs;
};

constexpr std::array<Route, 11> kCommands{{
    {"get_server_status", &get_server_status, Runs::AtOnce},
    {"get_server_endpoint", &get_server_endpoint, Runs::AtOnce},
    {"set_server_endpoint", &set_server_endpoint, Runs::AtOnce},
    {"retry_server_bootstrap", &retry_server_bootstrap, Runs::AtOnce},
    {"get_desktop_distribution", &get_desktop_distribution, Runs::AtOnce},
    {"get_desktop_config", &get_desktop_config, Runs::AtOnce},
    {"set_global_shortcut", &set_global_shortcut, Runs::AtOnce},
    {"update_tray_status", &update_tray_status, Runs::AtOnce},
    {"send_desktop_notification", &send_desktop_notification, Runs::AtOnce},
    {"check_for_updates", &check_for_updates, Runs::Task},
    {"install_desktop_update", &install_desktop_update, Runs::Task},
}};

}  // namespace

bool dispatch_command(fw::CommandCall call) {
  const Route* route = nullptr;
  for (const Route& r : kCommands)
    if (r.name == call.name()) route = &r;
  if (!route) return false;  // released unanswered: the bridge answers "Command {} not found"

  // Only pages from the shell itself or from the hosts it may be pointed at reach its commands;
  // any other page in the window (a link followed from the Console, say) must not be able to
  // repoint the endpoint, send notifications or install an update.
  if (!context::own_commands_allowed(call.origin())) {
    call.reject_text("Command " + call.name() + " is not allowed for the origin " +
                     (call.origin().url.empty() ? std::string("of this page") : call.origin().url));
    return true;
  }

  switch (route->runs) {
    case Runs::AtOnce:
      route->handler(call);
      return true;
    case Runs::Task: {
      auto owned = std::make_shared<fw::CommandCall>(std::move(call));
      auto handler = route->handler;
      owned->app().spawn([owned, handler] { handler(*owned); });
      return true;
    }
  }
  return false;
}

}  // namespace doravik_desktop_lib
