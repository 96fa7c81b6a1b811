// The menu-bar item, its menu and status line.
#pragma once

#include <cstdint>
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

struct TrayStatusPayload {
  std::string summary;
  std::optional<std::string> tooltip;
  std::optional<uint32_t> active_sessions;
  std::optional<bool> attention_needed;
};

fw::Result<TrayStatusPayload> read_tray_status_payload(const fw::Json& value);
// The status line chosen for a payload.
std::string tray_title_for(const TrayStatusPayload& payload);

void build_menu_bar_item(fw::AppHandle& app);
void handle_tray_menu_event(fw::AppHandle& app, const fw::MenuEvent& event);

}  // namespace doravik_desktop_lib::tray

namespace doravik_desktop_lib {
void update_tray_status(fw::CommandCall& call);
}
