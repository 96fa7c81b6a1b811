// The menu-bar item's status line: its first menu item and the tooltip, set from any thread.
#pragma once

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/guarded.hpp"
#include "framework/tray.hpp"

namespace doravik_desktop_lib::tray {

struct TrayData {
  std::optional<fw::MenuItemPtr> status_item;
};
class TrayState : public fw::Guarded<TrayData> {};

inline constexpr const char* kTrayId = "doravik-tray";

// Any thread. A deliberate wait for the main thread: returns once the main thread has changed
// both texts (directly when called there), so what the caller does next comes after them. Holds
// no lock while waiting; returns at once once the loop has ended.
void set_tray_status(const fw::AppHandle& app, const std::string& title, const std::optional<std::string>& tooltip);

}  // namespace doravik_desktop_lib::tray
