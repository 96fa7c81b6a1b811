// The global shortcut and its commands.
#pragma once

#include <optional>
#include <string>

#include "base/settings.hpp"
#include "framework/app.hpp"
#include "framework/guarded.hpp"

namespace doravik_desktop_lib::hotkey {

// An empty global_shortcut with no error means none is wanted; shortcut_error is set only while
// shortcut_registered is false.
struct DesktopConfigPayload {
  std::string global_shortcut = kDefaultGlobalShortcut;
  bool shortcut_registered = false;
  std::optional<std::string> shortcut_error;
  std::string distribution = "direct";
  std::string to_command_json() const;
};

// The record's fields in the order of its command answer (see base/json_writer.hpp).
template <class Visit>
void for_each_field(const DesktopConfigPayload& c, Visit&& visit) {
  visit("globalShortcut", c.global_shortcut);
  visit("shortcutRegistered", c.shortcut_registered);
  visit("shortcutError", c.shortcut_error);
  visit("distribution", c.distribution);
}

class HotkeyState : public fw::Guarded<DesktopConfigPayload> {};

// A non-blank DORAVIK_GLOBAL_SHORTCUT in valid UTF-8 wins over the settings file.
void register_startup_shortcut(fw::AppHandle& app);
// Acts on the press alone, so the release does not toggle the window back.
void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState state);
void toggle_main_window(fw::AppHandle& app);

}  // namespace doravik_desktop_lib::hotkey

namespace doravik_desktop_lib {
void get_desktop_config(fw::CommandCall& call);
// Blank text clears the shortcut. Text that fails to parse or register leaves the settings file as
// it was, though the old shortcut is already unregistered.
void set_global_shortcut(fw::CommandCall& call);
}
