// Menu and menu-bar (tray) model. Handles are shared and may be used from any thread; changes are
// carried out on the main thread while the caller waits (directly when called there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace fw {

class AppCore;
class AppHandle;

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
  // The largest image decoded: 4096 x 4096 pixels (64 MiB of RGBA). A few kilobytes of PNG can
  // describe far more, so the header's dimensions are checked before any pixel is decoded.
  static constexpr uint64_t kMaxPixels = uint64_t{4096} * 4096;
  // Decodes a PNG file's bytes into 8-bit RGBA; refuses an image of more than kMaxPixels.
  static Result<Image> from_png(const uint8_t* data, size_t size);
};

// Backend side of a menu item: called on the main thread (checked in debug builds).
class MenuItemImpl {
 public:
  virtual ~MenuItemImpl() = default;
  virtual Status set_text(const std::string& text) = 0;
  virtual Status set_enabled(bool enabled) = 0;
};

class MenuItem {
 public:
  MenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator);
  const std::string& id() const { return id_; }
  const std::optional<std::string>& accelerator() const { return accelerator_; }
  std::string text() const;
  bool enabled() const;
  Status set_text(std::string text);
  Status set_enabled(bool enabled);

  // Used by the framework when the menu is attached to a tray item.
  void attach(std::weak_ptr<AppCore> core, std::shared_ptr<MenuItemImpl> impl);

 private:
  Status apply(std::function<Status(MenuItemImpl&)> op);
  std::string id_;
  std::optional<std::string> accelerator_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::weak_ptr<AppCore> core_;
  std::shared_ptr<MenuItemImpl> impl_;
};

using MenuItemPtr = std::shared_ptr<MenuItem>;

struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  MenuItemPtr item;  // null for a separator
  static MenuEntry separator() { return {Kind::Separator, nullptr}; }
  static MenuEntry of(MenuItemPtr item) { return {Kind::Item, std::move(item)}; }
};

struct Menu {
  std::vector<MenuEntry> entries;
};

// Creating a menu item can fail (an empty id); the error says why.
Result<MenuItemPtr> make_menu_item(std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator = std::nullopt);

struct MenuEvent {
  std::string id;
};

// An icon of the desktop's icon theme, for hosts that draw the item from the theme by name. A
// name ending in "-symbolic" is recoloured to the panel's foreground by hosts that recolour. The
// SVG, when given, is offered beside the item so that a build that is not installed shows it too.
struct ThemedIcon {
  std::string name;  // letters, digits, '.', '-' and '_' only
  std::string svg;
};

struct TraySpec {
  std::string id;
  // Drawn by hosts that draw the item's image themselves. A template image is a mark drawn in one
  // colour through its alpha; where nothing recolours it, it is shown with a light outline so
  // that it reads on dark and light panels alike.
  std::optional<Image> icon;
  bool icon_is_template = false;
  std::optional<ThemedIcon> themed_icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
};

// Backend side of a tray item: called on the main thread.
class TrayImpl {
 public:
  virtual ~TrayImpl() = default;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

class TrayItem {
 public:
  TrayItem(std::weak_ptr<AppCore> core, std::string id, std::shared_ptr<TrayImpl> impl,
           std::optional<std::string> tooltip);
  const std::string& id() const { return id_; }
  std::optional<std::string> tooltip() const;
  Status set_tooltip(std::string tooltip);

 private:
  std::weak_ptr<AppCore> core_;
  std::string id_;
  std::shared_ptr<TrayImpl> impl_;
  mutable std::mutex mutex_;
  std::optional<std::string> tooltip_;
};

using TrayItemPtr = std::shared_ptr<TrayItem>;

}  // namespace fw
