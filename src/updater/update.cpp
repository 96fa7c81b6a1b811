// Placeholder until the update flow lands.
#include "updater/update.hpp"

#include "framework/command.hpp"

namespace doravik_desktop_lib::updater {
void startup_update_check(fw::AppHandle) {}
void tray_update_check(fw::AppHandle) {}
}  // namespace doravik_desktop_lib::updater

namespace doravik_desktop_lib {
void check_for_updates(fw::CommandCall& call) { call.reject_text("updates are not built yet"); }
void install_desktop_update(fw::CommandCall& call) { call.reject_text("updates are not built yet"); }
}  // namespace doravik_desktop_lib
