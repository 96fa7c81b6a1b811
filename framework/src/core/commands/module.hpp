// Internal: the framework's own commands ("plugin:<module>|<command>"), one table per module. A
// module's table is both its part of the command lookup and its permission manifest, so a command
// cannot exist without its permissions, nor a permission name a command that does not exist.
#pragma once

#include <span>

namespace fw::detail::commands {

struct Ctx;
using Handler = void (*)(Ctx&);

// Whether a command's allow permission is in its module's default set. The default sets hold
// what an ordinary page may use without harm: queries, the two toggles and the harmless
// operations. Commands that end, restart or move the application, or navigate the webview, are
// left for an application to grant on purpose.
enum class Permit { ByDefault, OnPurpose };

struct Command {
  const char* name;  // after the module: "is_visible" of "plugin:window|is_visible"
  Handler run;
  Permit permit;
};

// The commands of a core module (permission manifest "core:<name>") or of a plugin (manifest
// "<name>"); either way a page calls them as "plugin:<name>|<command>".
struct Module {
  enum class Kind { Core, Plugin };
  Kind kind;
  const char* name;
  std::span<const Command> commands;
};

// Each module's table, defined beside its handlers in commands/<module>.cpp (resources' in
// image.cpp, beside the images its ids hold).
Module app_module();
Module event_module();
Module image_module();
Module menu_module();
Module path_module();
Module resources_module();
Module tray_module();
Module webview_module();
Module window_module();
Module global_shortcut_module();
Module notification_module();
Module updater_module();
Module window_state_module();

// Every module, in the order of the built-in permission manifests.
std::span<const Module> framework_modules();

}  // namespace fw::detail::commands
