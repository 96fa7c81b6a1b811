/*
 * Keeps the values shown by tray items and their menu entries and forwards changes to the
 * backend's objects. A setter stores the new value under the mutex, then has the backend call made
 * through run_on_main; a getter answers from the stored value alone. MenuItem forwards nothing
 * until attach() has given it a backend object, while TrayItem receives its own at construction.
 * Both refer to the core weakly.
 */
#include "framework/tray.hpp"

#include "core/app_core.hpp"

namespace fw {

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
    : id_(std::move(id)), accelerator_(std::move(accelerator)), text_(std::move(text)), enabled_(enabled) {}

std::string MenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void MenuItem::attach(std::weak_ptr<AppCore> core, std::shared_ptr<MenuItemImpl> impl) {
  std::lock_guard lock(mutex_);
  core_ = std::move(core);
  impl_ = std::move(impl);
}

// Copies both pointers under the lock and calls op after releasing it, so mutex_ is not held while
// waiting for the main thread.
Status MenuItem::apply(std::function<Status(MenuItemImpl&)> op) {
  std::shared_ptr<MenuItemImpl> impl;
  std::shared_ptr<AppCore> core;
  {
    std::lock_guard lock(mutex_);
    impl = impl_;
    core = core_.lock();
  }
  // A menu not attached to a tray item yet only keeps the value.
  if (!impl || !core) return {};
  Status result;
  // The captures are references to locals, which relies on run_on_main returning only once the
  // lambda is finished.
  Status s = detail::run_on_main(core.get(), [&] { result = op(*impl); });
  return s ? result : s;
}

Status MenuItem::set_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  return apply([&text](MenuItemImpl& i) { return i.set_text(text); });
}

Status MenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  return apply([enabled](MenuItemImpl& i) { return i.set_enabled(enabled); });
}

Result<MenuItemPtr> make_menu_item(std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator) {
  if (id.empty()) return make_error("a menu item needs an identifier");
  return std::make_shared<MenuItem>(std::move(id), std::move(text), enabled, std::move(accelerator));
}

TrayItem::TrayItem(std::weak_ptr<AppCore> core, std::string id, std::shared_ptr<TrayImpl> impl,
                   std::optional<std::string> tooltip)
    : core_(std::move(core)), id_(std::move(id)), impl_(std::move(impl)), tooltip_(std::move(tooltip)) {}

std::optional<std::string> TrayItem::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

Status TrayItem::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
  }
  auto core = core_.lock();
  // Unlike a menu item, a tray item reports an ended application as an error.
  if (!core) return make_error("the application has ended");
  Status result;
  Status s = detail::run_on_main(core.get(), [&] { result = impl_->set_tooltip(tooltip); });
  return s ? result : s;
}

}  // namespace fw
