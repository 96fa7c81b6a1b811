// Menu-bar items through the StatusNotifierItem protocol (libayatana-appindicator), with a
// classic status icon where no indicator host runs.
#include "gtk/gtk_backend.hpp"
#include "core/thread_check.hpp"
// After the framework's headers, whose names Xlib's macros (None, Status) would clash with.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fw::gtk {

namespace {

// --- an indicator subclass with its own classic status icon ----------------------------------
// GTK re-creates a status icon's tray window when the icon is renamed, and when a tray that wants
// another visual (tint2's, for one) appears after the window was made; GDK then thaws updates of
// a window it never froze, and prints a Gdk-CRITICAL. The library's fallback renames its icon
// right after making it, and makes it whether or not a tray runs. So the subclass builds the
// status icon itself: never renamed, made only once a tray manager owns the screen's tray
// selection (until then no tray could show it), drawn from the outlined image (the library would
// draw the themed icon, a black mark on a panel that does not recolour), carrying the tooltip
// (the indicator protocol has none) and opening the item's menu on either click. The subclass can
// go once the library's fallback neither renames its icon nor makes it before a tray runs.
struct FwIndicator {
  AppIndicator parent;
};
struct FwIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(FwIndicator, fw_indicator, APP_INDICATOR_TYPE)

constexpr const char* kTooltipKey = "fw-tooltip";
constexpr const char* kStatusIconKey = "fw-status-icon";
constexpr const char* kStatusPixbufKey = "fw-status-pixbuf";
constexpr const char* kLateIconKey = "fw-late-status-icon";  // made by us, not handed to the library
constexpr const char* kWaitingKey = "fw-waiting-for-tray";
constexpr const char* kWatchingKey = "fw-watching-trays";

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_indicator_menu(GtkStatusIcon* icon, guint button, guint32 time, AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu) gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void on_status_icon_activate(GtkStatusIcon* icon, gpointer indicator) {
  popup_indicator_menu(icon, 1, gtk_get_current_event_time(), APP_INDICATOR(indicator));
}

void on_status_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer indicator) {
  popup_indicator_menu(icon, button, time, APP_INDICATOR(indicator));
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  // Its tray window exists from here on and is never re-created: no renaming, no hiding.
  GtkStatusIcon* icon = gtk_status_icon_new();
  const char* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_title(icon, title ? title : "");
  if (const char* tip = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kTooltipKey)))
    gtk_status_icon_set_tooltip_text(icon, tip);
  if (auto* pb = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(indicator), kStatusPixbufKey)))
    gtk_status_icon_set_from_pixbuf(icon, pb);
  else if (const char* name = app_indicator_get_icon(indicator))
    gtk_status_icon_set_from_icon_name(icon, name);
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup), indicator);
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  return icon;
}

void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (g_object_get_data(G_OBJECT(indicator), kStatusIconKey) == icon)
    g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// The screen's tray selection (system tray protocol), on X11 only.
Atom tray_selection(GdkDisplay* display) {
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
}

bool waiting_for_tray(AppIndicator* indicator) {
  return g_object_get_data(G_OBJECT(indicator), kWaitingKey) != nullptr;
}

void set_waiting_for_tray(AppIndicator* indicator, bool waiting) {
  g_object_set_data(G_OBJECT(indicator), kWaitingKey, waiting ? GINT_TO_POINTER(1) : nullptr);
}

gboolean make_late_status_icon(gpointer data) {
  auto* indicator = APP_INDICATOR(data);
  if (!g_object_get_data(G_OBJECT(indicator), kStatusIconKey)) {
    GtkStatusIcon* icon = make_status_icon(indicator);
    g_object_set_data(G_OBJECT(indicator), kLateIconKey, icon);
  }
  return G_SOURCE_REMOVE;
}

// A tray manager announces itself with a MANAGER message to the root window.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* indicator = APP_INDICATOR(data);
  const XEvent* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != ClientMessage || !waiting_for_tray(indicator)) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  if (ev->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, "MANAGER") ||
      static_cast<Atom>(ev->xclient.data.l[1]) != tray_selection(display))
    return GDK_FILTER_CONTINUE;
  set_waiting_for_tray(indicator, false);
  // On the next turn of the loop, after GTK's own tray code has seen the same message.
  g_idle_add_full(G_PRIORITY_DEFAULT, make_late_status_icon, g_object_ref(indicator), g_object_unref);
  return GDK_FILTER_CONTINUE;
}

void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer) {
  if (!connected) return;
  // An indicator host took the item: the icon made while none answered goes.
  set_waiting_for_tray(indicator, false);
  if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), kLateIconKey))) {
    g_object_set_data(G_OBJECT(indicator), kLateIconKey, nullptr);
    drop_status_icon(indicator, icon);
  }
}

GtkStatusIcon* fw_indicator_fallback(AppIndicator* indicator) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return make_status_icon(indicator);
  if (!g_object_get_data(G_OBJECT(indicator), kWatchingKey)) {
    g_object_set_data(G_OBJECT(indicator), kWatchingKey, GINT_TO_POINTER(1));
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root, on_root_event, indicator);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), nullptr);
  }
  // Watching first, then looking: a tray that comes up in between is still seen.
  if (XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), tray_selection(display)) != None)
    return make_status_icon(indicator);
  set_waiting_for_tray(indicator, true);
  return nullptr;
}

void fw_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) { drop_status_icon(indicator, icon); }

void fw_indicator_class_init(FwIndicatorClass* klass) {
  AppIndicatorClass* ai = APP_INDICATOR_CLASS(klass);
  ai->fallback = fw_indicator_fallback;
  ai->unfallback = fw_indicator_unfallback;
}

void fw_indicator_init(FwIndicator*) {}

// A template mark (one colour through its alpha) over a light halo of its own shape, `radius`
// pixels wide: the black mark reads on a light panel, the halo around it on a dark one.
GdkPixbuf* outlined_template(const Image& img, int radius) {
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  std::vector<uint8_t> out(img.rgba.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int halo = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          int sx = x + dx, sy = y + dy;
          if (dx * dx + dy * dy > radius * radius || sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          halo = std::max<int>(halo, img.rgba[(size_t(sy) * w + sx) * 4 + 3]);
        }
      }
      const size_t i = (size_t(y) * w + x) * 4;
      const int mark = img.rgba[i + 3];
      // The mark over the white halo: the halo shows where the mark lets it through.
      const int alpha = mark + halo * (255 - mark) / 255;
      const int white = alpha ? halo * (255 - mark) / alpha : 0;
      out[i] = out[i + 1] = out[i + 2] = static_cast<uint8_t>(std::min(255, white));
      out[i + 3] = static_cast<uint8_t>(alpha);
    }
  }
  return pixbuf_from_rgba(out.data(), img.width, img.height);
}

// --- menu items -------------------------------------------------------------------------------

class GtkMenuItemImpl final : public MenuItemImpl {
 public:
  explicit GtkMenuItemImpl(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref(item))) {}
  ~GtkMenuItemImpl() override {
    // Menus live until the process ends; a handle released off the main thread keeps its ref.
    if (GtkBackend* b = current_backend(); b && b->on_main_thread()) g_object_unref(item_);
  }
  Status set_text(const std::string& text) override {
    FW_DCHECK_MAIN_THREAD(*current_backend());
    // Through the label itself: the menu exporter of indicator hosts escapes the access-key
    // marker "_" of a label that has none, but passes a menu item's own label property on raw,
    // so that "run_1" would show as "run1".
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item_)); GTK_IS_LABEL(label))
      gtk_label_set_text(GTK_LABEL(label), text.c_str());
    else
      gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return {};
  }
  Status set_enabled(bool enabled) override {
    FW_DCHECK_MAIN_THREAD(*current_backend());
    gtk_widget_set_sensitive(item_, enabled);
    return {};
  }

 private:
  GtkWidget* item_;
};

class GtkTrayImpl final : public TrayImpl {
 public:
  explicit GtkTrayImpl(AppIndicator* indicator) : indicator_(indicator) {}
  Status set_tooltip(const std::string& tooltip) override {
    FW_DCHECK_MAIN_THREAD(*current_backend());
    g_object_set_data_full(G_OBJECT(indicator_), kTooltipKey, g_strdup(tooltip.c_str()), g_free);
    app_indicator_set_title(indicator_, tooltip.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator_), kStatusIconKey))) {
      gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
      gtk_status_icon_set_title(icon, tooltip.c_str());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  }

 private:
  AppIndicator* indicator_;  // kept for the life of the process, like the item it shows
};

struct ActivateData {
  std::string tray_id;
  std::string item_id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  GtkBackend* backend = current_backend();
  if (backend && backend->host()) backend->host()->menu_event(d->tray_id, d->item_id);
}

void free_activate_data(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

bool valid_icon_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool has_pixels(const Image& img) {
  return img.width > 0 && img.height > 0 && img.rgba.size() >= size_t(img.width) * img.height * 4;
}

// The icon the indicator names, as a file in the run's private directory, which becomes the
// item's theme path: the themed icon's SVG when there is one, else the image as a PNG.
Result<std::string> write_icon(GtkBackend& backend, const TraySpec& spec, std::string* icon_name) {
  const std::filesystem::path dir = FW_TRY(backend.private_dir());
  std::string file;
  if (spec.themed_icon) {
    if (!valid_icon_name(spec.themed_icon->name))
      return make_error("the menu-bar icon name '" + spec.themed_icon->name + "' is not a plain file name");
    *icon_name = spec.themed_icon->name;
    if (spec.themed_icon->svg.empty()) return dir.string();
    file = (dir / (*icon_name + ".svg")).string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(spec.themed_icon->svg.data(), static_cast<std::streamsize>(spec.themed_icon->svg.size()));
    out.close();
    if (!out) return make_error("could not write the menu-bar icon " + file + ": " + std::strerror(errno));
    return dir.string();
  }
  const Image& img = *spec.icon;
  GdkPixbuf* pb = pixbuf_from_rgba(img.rgba.data(), img.width, img.height);
  if (!pb) return make_error("could not allocate the menu-bar icon");
  std::string safe;
  for (char c : spec.id) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  *icon_name = "fw-tray-" + safe + (spec.icon_is_template ? "-symbolic" : "");
  file = (dir / (*icon_name + ".png")).string();
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error("could not write the menu-bar icon: " + message);
  }
  return dir.string();
}

}  // namespace

Result<std::shared_ptr<TrayImpl>> GtkBackend::create_tray(
    const TraySpec& spec, std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) {
  FW_DCHECK_MAIN_THREAD(*this);
  if (!running_) return make_error("the event loop is not running");
  std::string icon_name = "application-x-executable";
  std::string theme_path;
  if (spec.icon && !has_pixels(*spec.icon)) return make_error("the menu-bar icon has no pixels");
  if (spec.icon || spec.themed_icon) {
    theme_path = FW_TRY(write_icon(*this, spec, &icon_name));
  }

  GtkWidget* menu = gtk_menu_new();
  // Accelerators live in a group of the menu's own: they act while the menu is open, as a menu
  // item's key equivalent does, and the menu exporter reads them from there for indicator hosts.
  GtkAccelGroup* accel_group = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  g_object_unref(accel_group);
  for (const MenuEntry& entry : spec.menu.entries) {
    if (entry.kind == MenuEntry::Kind::Separator || !entry.item) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    const MenuItemPtr& item = entry.item;
    GtkWidget* w = gtk_menu_item_new_with_label(item->text().c_str());
    gtk_widget_set_sensitive(w, item->enabled());
    if (item->accelerator()) {
      auto sc = parse_shortcut(*item->accelerator());
      if (!sc) return make_error("menu item '" + item->id() + "': " + sc.error());
      unsigned key = keysym_for_key(sc->key);
      if (key)
        gtk_widget_add_accelerator(w, "activate", accel_group, key, gdk_modifiers(sc->modifiers), GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ActivateData{spec.id, item->id()},
                          free_activate_data, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    items->emplace_back(item, std::make_shared<GtkMenuItemImpl>(w));
  }
  gtk_widget_show_all(menu);

  auto* indicator = APP_INDICATOR(g_object_new(fw_indicator_get_type(), "id", spec.id.c_str(), "category",
                                               "ApplicationStatus", "icon-theme-path",
                                               theme_path.empty() ? nullptr : theme_path.c_str(), "icon-name",
                                               icon_name.c_str(), nullptr));
  if (!indicator) return make_error("could not create the menu-bar item");
  // Set before the menu: the classic status icon, made once no indicator host answers, draws it.
  if (spec.icon) {
    GdkPixbuf* shown = spec.icon_is_template
                           ? outlined_template(*spec.icon, std::max<int>(1, static_cast<int>(spec.icon->width) / 14))
                           : pixbuf_from_rgba(spec.icon->rgba.data(), spec.icon->width, spec.icon->height);
    if (shown) g_object_set_data_full(G_OBJECT(indicator), kStatusPixbufKey, shown, g_object_unref);
  }
  std::string desc = spec.tooltip.value_or(spec.id);
  app_indicator_set_icon_full(indicator, icon_name.c_str(), desc.c_str());
  if (spec.title && !spec.title->empty()) app_indicator_set_label(indicator, spec.title->c_str(), nullptr);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::make_shared<GtkTrayImpl>(indicator);
  if (spec.tooltip) (void)tray->set_tooltip(*spec.tooltip);  // sets properties; never fails
  else app_indicator_set_title(indicator, spec.id.c_str());
  // Indicators always open their menu on a click; menu_on_left_click is how they behave anyway.
  return std::shared_ptr<TrayImpl>(tray);
}

}  // namespace fw::gtk
