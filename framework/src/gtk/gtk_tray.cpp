// Menu-bar items through the StatusNotifierItem protocol (libayatana-appindicator), with the
// library's fallback to a classic status icon where no indicator host runs.
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "gtk/gtk_backend.hpp"

namespace fw::gtk {

namespace {

// --- an indicator subclass that gives the fallback status icon its tooltip -----------------
// The indicator protocol has no tooltip property; the classic status icon the library falls
// back to does, so the subclass keeps the tooltip and sets it on that icon.
struct FwIndicator {
  AppIndicator parent;
};
struct FwIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(FwIndicator, fw_indicator, APP_INDICATOR_TYPE)

constexpr const char* kTooltipKey = "fw-tooltip";
constexpr const char* kStatusIconKey = "fw-status-icon";

GtkStatusIcon* fw_indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(fw_indicator_parent_class)->fallback(indicator);
  if (icon) {
    const char* tip = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kTooltipKey));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tip) gtk_status_icon_set_tooltip_text(icon, tip);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  }
  return icon;
}

void fw_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  APP_INDICATOR_CLASS(fw_indicator_parent_class)->unfallback(indicator, icon);
}

void fw_indicator_class_init(FwIndicatorClass* klass) {
  AppIndicatorClass* ai = APP_INDICATOR_CLASS(klass);
  ai->fallback = fw_indicator_fallback;
  ai->unfallback = fw_indicator_unfallback;
}

void fw_indicator_init(FwIndicator*) {}

// --- menu items -------------------------------------------------------------------------------

class GtkMenuItemImpl final : public MenuItemImpl {
 public:
  explicit GtkMenuItemImpl(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref(item))) {}
  ~GtkMenuItemImpl() override {
    // Menus live until the process ends; a handle released off the main thread keeps its ref.
    if (GtkBackend* b = current_backend(); b && b->on_main_thread()) g_object_unref(item_);
  }
  Status set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return {};
  }
  Status set_enabled(bool enabled) override {
    gtk_widget_set_sensitive(item_, enabled);
    return {};
  }

 private:
  GtkWidget* item_;
};

class GtkTrayImpl final : public TrayImpl {
 public:
  GtkTrayImpl(AppIndicator* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {}
  Status set_tooltip(const std::string& tooltip) override {
    g_object_set_data_full(G_OBJECT(indicator_), kTooltipKey, g_strdup(tooltip.c_str()), g_free);
    app_indicator_set_title(indicator_, tooltip.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator_), kStatusIconKey)))
      gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  }

 private:
  AppIndicator* indicator_;  // kept for the life of the process, like the item it shows
  GtkWidget* menu_;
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

// Writes the RGBA image as a PNG file. Template images are drawn in the foreground colour by
// hosts that recolour symbolic icons; their name says so.
Result<std::string> write_icon(GtkBackend& backend, const TraySpec& spec, std::string* icon_name) {
  const Image& img = *spec.icon;
  if (img.width == 0 || img.height == 0 || img.rgba.size() < size_t(img.width) * img.height * 4)
    return make_error("the menu-bar icon has no pixels");
  auto dir = backend.private_dir();
  if (!dir) return Error{dir.error()};
  GdkPixbuf* pb = pixbuf_from_rgba(img.rgba.data(), img.width, img.height);
  if (!pb) return make_error("could not allocate the menu-bar icon");
  std::string safe;
  for (char c : spec.id) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  *icon_name = "fw-tray-" + safe + (spec.icon_is_template ? "-symbolic" : "");
  std::string file = (*dir / (*icon_name + ".png")).string();
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error("could not write the menu-bar icon: " + message);
  }
  return dir->string();
}

}  // namespace

Result<std::shared_ptr<TrayImpl>> GtkBackend::create_tray(
    const TraySpec& spec, std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) {
  if (!running_) return make_error("the event loop is not running");
  std::string icon_name = "application-x-executable";
  std::string theme_path;
  if (spec.icon) {
    auto written = write_icon(*this, spec, &icon_name);
    if (!written) return Error{written.error()};
    theme_path = *written;
  }

  GtkWidget* menu = gtk_menu_new();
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
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
      if (key && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, gdk_modifiers(sc->modifiers));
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
  std::string desc = spec.tooltip.value_or(spec.id);
  app_indicator_set_icon_full(indicator, icon_name.c_str(), desc.c_str());
  if (spec.title && !spec.title->empty()) app_indicator_set_label(indicator, spec.title->c_str(), nullptr);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::make_shared<GtkTrayImpl>(indicator, menu);
  if (spec.tooltip) tray->set_tooltip(*spec.tooltip);
  else app_indicator_set_title(indicator, spec.id.c_str());
  // Indicators always open their menu on a click; menu_on_left_click is how they behave anyway.
  return std::shared_ptr<TrayImpl>(tray);
}

}  // namespace fw::gtk
