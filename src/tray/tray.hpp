// The menu-bar item and its menu; the status line is tray/status.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "tray/status.hpp"

namespace doravik_desktop_lib::tray {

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
