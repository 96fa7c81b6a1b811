#include "tray/status.hpp"

namespace doravik_desktop_lib::tray {

void set_tray_status(const fw::AppHandle& app, const std::string& title, const std::optional<std::string>& tooltip) {
  // Copy the shared handle out and let go of the lock before waiting for the main thread: the
  // main thread may itself be about to take this lock (update_tray_status).
  fw::MenuItemPtr status_item;
  if (auto* state = app.state<TrayState>()) {
    auto lock = state->lock();
    if (!lock.broken() && lock->status_item) status_item = *lock->status_item;
  }
  if (status_item) (void)status_item->set_text(title);

  if (auto item = app.tray_by_id(kTrayId)) (void)item->set_tooltip(tooltip.value_or(title));
}

}  // namespace doravik_desktop_lib::tray
