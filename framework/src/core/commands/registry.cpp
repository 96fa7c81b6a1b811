// The framework's commands by their full name, made from the module tables: a call the
// permission grant has admitted runs here.
#include <map>
#include <string>

#include "core/commands/helpers.hpp"

namespace fw::detail {

namespace commands {

std::span<const Module> framework_modules() {
  static const Module modules[] = {
      app_module(),
      event_module(),
      image_module(),
      menu_module(),
      path_module(),
      resources_module(),
      tray_module(),
      webview_module(),
      window_module(),
      global_shortcut_module(),
      notification_module(),
      updater_module(),
      window_state_module(),
  };
  return modules;
}

}  // namespace commands

namespace {

const std::map<std::string, commands::Handler, std::less<>>& command_table() {
  static const std::map<std::string, commands::Handler, std::less<>> table = [] {
    std::map<std::string, commands::Handler, std::less<>> t;
    for (const commands::Module& m : commands::framework_modules())
      for (const commands::Command& c : m.commands) t.emplace("plugin:" + std::string(m.name) + "|" + c.name, c.run);
    return t;
  }();
  return table;
}

}  // namespace

bool run_framework_command(AppCore& core, const std::shared_ptr<Window>& window, CommandCall& call) {
  auto it = command_table().find(call.name());
  if (it == command_table().end()) return false;
  commands::Ctx c{core, window, call};
  it->second(c);
  return true;
}

}  // namespace fw::detail
