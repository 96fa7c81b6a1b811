/*
 * Passes notifications and global shortcuts on to the platform backend, with shortcut changes run
 * through run_on_main and the list of active shortcuts guarded by the core's mutex.
 */
#include "core/app_core.hpp"

namespace fw {

Status Notifications::show(const std::string& title, const std::string& body) {
  if (!core_ || !core_->backend) return make_error("the application has ended");
  return core_->backend->notify(title, body);
}

Status GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  Status result;
  AppCore* core = core_;
  Status s = detail::run_on_main(core, [&] {
    result = core->backend->grab_shortcut(shortcut);
    // Recorded only after a successful grab, so registered() lists no refused shortcut.
    if (result) {
      std::lock_guard lock(core->mutex);
      core->shortcuts.push_back(shortcut);
    }
  });
  // A failed s takes precedence, since result then says nothing about the grab.
  return s ? result : s;
}

Status GlobalShortcuts::unregister_all() {
  Status result;
  AppCore* core = core_;
  Status s = detail::run_on_main(core, [&] {
    result = core->backend->ungrab_all_shortcuts();
    std::lock_guard lock(core->mutex);
    core->shortcuts.clear();
  });
  return s ? result : s;
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
  std::lock_guard lock(core_->mutex);
  return core_->shortcuts;
}

}  // namespace fw
