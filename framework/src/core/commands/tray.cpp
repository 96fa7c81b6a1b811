// The tray module: the application's menu-bar items.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// A null return means the call has already been rejected, so callers just return.
TrayItemPtr tray_arg(Ctx& c, const char* key) {
  auto id = need_string(c.call, key);
  if (!id) {
    c.call.reject_text(id.error());
    return nullptr;
  }
  auto tray = c.core.handle().tray_by_id(*id);
  if (!tray) c.call.reject_text("menu-bar item not found: " + *id);
  return tray;
}

// An unknown id is answered with null here, where the tooltip commands reject it.
void tray_get_by_id(Ctx& c) {
  TRY_ARG(id, need_string(c.call, "id"));
  auto tray = c.core.handle().tray_by_id(*id);
  answer(c.call, tray ? OrderedJson(tray->id()) : OrderedJson());
}

void tray_tooltip(Ctx& c) {
  if (auto tray = tray_arg(c, "id")) {
    auto t = tray->tooltip();
    // An item without a tooltip answers null rather than an empty string.
    answer(c.call, t ? OrderedJson(*t) : OrderedJson());
  }
}

void tray_set_tooltip(Ctx& c) {
  // The item is looked up before "tooltip" is read, so an unknown id is the error reported when
  // both are wrong.
  auto tray = tray_arg(c, "id");
  if (!tray) return;
  TRY_ARG(text, need_string(c.call, "tooltip"));
  answer_status(c.call, tray->set_tooltip(*text));
}

constexpr Command kCommands[] = {
    {"get_by_id", tray_get_by_id, Permit::ByDefault},
    {"tooltip", tray_tooltip, Permit::ByDefault},
    {"set_tooltip", tray_set_tooltip, Permit::ByDefault},
};

}  // namespace

Module tray_module() { return {Module::Kind::Core, "tray", kCommands}; }

}  // namespace fw::detail::commands
