// The menu module: the items of a menu-bar item's menu.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// Finds the item named by the `tray` and `id` arguments. On null the call has already been
// rejected, so callers return without answering.
MenuItemPtr menu_item_arg(Ctx& c) {
  auto tray = need_string(c.call, "tray");
  // A failed `tray` passes its error into `id`, so the single check below reports either argument.
  auto id = tray ? need_string(c.call, "id") : Result<std::string>(tray.error_info());
  if (!id) {
    c.call.reject_text(id.error());
    return nullptr;
  }
  {
    // The inner block releases the mutex before the rejection below is sent.
    std::lock_guard lock(c.core.mutex);
    auto menu = c.core.tray_menus.find(*tray);
    if (menu != c.core.tray_menus.end())
      for (const MenuItemPtr& item : menu->second)
        if (item->id() == *id) return item;
  }
  // Reached both when the menu-bar item is unknown and when its menu lacks the id, hence both
  // names in the text.
  c.call.reject_text("menu item not found: " + *id + " in menu-bar item " + *tray);
  return nullptr;
}

void menu_items(Ctx& c) {
  TRY_ARG(tray, need_string(c.call, "tray"));
  std::vector<MenuItemPtr> items;
  {
    std::lock_guard lock(c.core.mutex);
    auto menu = c.core.tray_menus.find(*tray);
    if (menu == c.core.tray_menus.end()) return c.call.reject_text("menu-bar item not found: " + *tray);
    // Copies the pointers under the lock; the items are then read after it is released, and the
    // copies keep them alive.
    items = menu->second;
  }
  OrderedJson list = OrderedJson::array();
  for (const MenuItemPtr& item : items) {
    // An item without an accelerator is listed with null there, so each entry has the same four
    // keys.
    list.push_back(OrderedJson{{"id", item->id()},
                               {"text", item->text()},
                               {"enabled", item->enabled()},
                               {"accelerator", item->accelerator() ? OrderedJson(*item->accelerator()) : OrderedJson()}});
  }
  answer(c.call, list);
}

void menu_text(Ctx& c) {
  if (auto item = menu_item_arg(c)) answer(c.call, item->text());
}

void menu_is_enabled(Ctx& c) {
  if (auto item = menu_item_arg(c)) answer(c.call, item->enabled());
}

// The item is looked up before `text` is read, so when both are wrong the page hears about the
// item.
void menu_set_text(Ctx& c) {
  auto item = menu_item_arg(c);
  if (!item) return;
  TRY_ARG(text, need_string(c.call, "text"));
  answer_status(c.call, item->set_text(*text));
}

void menu_set_enabled(Ctx& c) {
  auto item = menu_item_arg(c);
  if (!item) return;
  // Only a JSON boolean is accepted; 0, 1 or "true" is rejected and leaves the item unchanged.
  TRY_ARG(enabled, need_bool(c.call, "enabled"));
  answer_status(c.call, item->set_enabled(*enabled));
}

constexpr Command kCommands[] = {
    {"items", menu_items, Permit::ByDefault},
    {"text", menu_text, Permit::ByDefault},
    {"is_enabled", menu_is_enabled, Permit::ByDefault},
    {"set_text", menu_set_text, Permit::ByDefault},
    {"set_enabled", menu_set_enabled, Permit::ByDefault},
};

}  // namespace

Module menu_module() { return {Module::Kind::Core, "menu", kCommands}; }

}  // namespace fw::detail::commands
