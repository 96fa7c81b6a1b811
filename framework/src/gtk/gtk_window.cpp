// One top-level window and its webview (GtkWindowImpl): building it from its configuration, the
// GTK signals it follows, showing, hiding, focus and geometry, and the backend's table of windows
// by webview. Its command bridge is in gtk_bridge.cpp, the schemes its pages load from in
// gtk_page_scheme.cpp, and its X11 focus query in gtk_x11_focus.cpp.
#include "gtk/gtk_window.hpp"

#include <gdk/gdkx.h>
// A workaround: Xlib, through gdkx.h, defines Status and None as macros, which would rename the
// framework's Status and Theme::None below. This file needs X11 only for the server timestamp in
// present_now; the undefs go when it no longer includes an X11 header.
#undef Status
#undef None

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/app_core.hpp"
#include "core/thread_check.hpp"
#include "gtk/gtk_page_scheme.hpp"
#include "gtk/gtk_rendering.hpp"

namespace fw::gtk {

namespace {

// The icon theme's images of the application's icon, 16 to 128 px, smallest first; none when the
// theme has no such icon. X carries a window's icons in one property that GTK keeps within one
// request of 65535 words, one per pixel, which a 256 px image alone overflows; GTK's own lookup by
// name takes the theme's sizes in no fixed order and drops all after the first that does not fit.
// A workaround of GTK 3, which keeps that lookup: it can go with a toolkit whose own lookup by name
// keeps within the request (the e2e test of the window icon tells).
GList* theme_icon_list(const std::string& name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (name.empty() || !theme || !gtk_icon_theme_has_icon(theme, name.c_str())) return nullptr;
  GList* list = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    if (GdkPixbuf* pb = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
      list = g_list_append(list, pb);
  }
  return list;
}

}  // namespace

// ------------------------------------------------------------------------------------- window

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

GtkWindowImpl::~GtkWindowImpl() {
  // GTK objects belong to the main thread; a window released elsewhere after the loop has ended
  // is left to the process's exit.
  if (window_ && backend_.on_main_thread()) (void)destroy();  // never fails on a live window
  if (css_) g_object_unref(css_);
  if (content_) g_object_unref(content_);
}

Status GtkWindowImpl::alive() const {
  if (!window_) return make_error("the window '" + label_ + "' has been closed");
  return {};
}

void GtkWindowImpl::emit(WindowEvent event) {
  if (BackendHost* host = backend_.host()) host->window_event(label_, event);
}

Status GtkWindowImpl::build(const WindowCreateRequest& request) {
  FW_DCHECK_MAIN_THREAD(backend_);
  const WindowConfig& c = request.config;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), c.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), c.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window_), c.closable);
  // Linux keeps the window manager's title bar: an overlaid, hidden title is a look of other
  // platforms, and a client-drawn bar would lose the user's window-manager controls.
  gtk_window_set_decorated(GTK_WINDOW(window_), c.decorations);
  if (c.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  if (c.always_on_bottom) gtk_window_set_keep_below(GTK_WINDOW(window_), TRUE);
  if (c.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window_));
  if (!c.focusable) gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);

  if (c.theme != Theme::None)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.theme == Theme::Dark, nullptr);

  GdkGeometry hints{};
  int hint_mask = 0;
  if (c.min_width || c.min_height) {
    hints.min_width = static_cast<int>(c.min_width.value_or(0));
    hints.min_height = static_cast<int>(c.min_height.value_or(0));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXINT16));
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask) gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GdkWindowHints(hint_mask));

  // The icon theme's icon named after the application, so panels and switchers get sharp
  // pictures at their sizes; the built-in image only where the icon is not installed.
  if (GList* icons = theme_icon_list(backend_.host()->context().config.identifier)) {
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  } else if (const auto& icon = backend_.host()->context().default_window_icon;
             icon && icon->rgba.size() >= size_t(icon->width) * icon->height * 4) {
    if (GdkPixbuf* pb = pixbuf_from_rgba(icon->rgba.data(), icon->width, icon->height)) {
      gtk_window_set_icon(GTK_WINDOW(window_), pb);
      g_object_unref(pb);
    }
  }

  // The background shows from the first frame, before the page paints: the window's own and
  // the webview's.
  std::optional<GdkRGBA> bg;
  if (c.background_color) {
    const Rgba& b = *c.background_color;
    bg = GdkRGBA{b.r / 255.0, b.g / 255.0, b.b / 255.0, b.a / 255.0};
    css_ = gtk_css_provider_new();
    char css[160];
    std::snprintf(css, sizeof css, "window, window.background { background-color: rgba(%d,%d,%d,%.3f); }", b.r, b.g,
                  b.b, b.a / 255.0);
    gtk_css_provider_load_from_data(css_, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  GtkBackend::PrestartedView pre = backend_.take_prestarted_view();
  content_ = pre.content ? pre.content : webkit_user_content_manager_new();
  attach_bridge();

  view_ = pre.view ? pre.view : backend_.new_web_view(content_);
  if (bg) webkit_web_view_set_background_color(view_, &*bg);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  apply_rendering_policy(settings);
  if (const char* v = std::getenv("FW_WEBVIEW_CONSOLE"); v && *v == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (pre.view) g_object_unref(pre.view);  // the window holds it now
  backend_.register_view(view_, weak_from_this());

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  // Placement: a remembered geometry wins over the configured one. It is applied before the
  // window is first shown, so restoring never shows, hides or re-decorates it.
  int width = static_cast<int>(c.width), height = static_cast<int>(c.height);
  bool placed = false;
  bool maximize = c.maximized, fullscreen = c.fullscreen;
  if (request.restored) {
    bool position_usable = true;
    Geometry g = detail::fit_to_monitors(*request.restored, monitors(), &position_usable);
    if (g.width > 0 && g.height > 0) {
      width = g.width;
      height = g.height;
    }
    if (position_usable) {
      gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
      placed = true;
    }
    maximize = maximize || g.maximized;
    fullscreen = fullscreen || g.fullscreen;
  }
  if (!placed && c.x && c.y) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(*c.x), static_cast<int>(*c.y));
    placed = true;
  }
  if (!placed && (c.center || request.restored)) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  normal_ = Geometry{0, 0, width, height};
  if (maximize) gtk_window_maximize(GTK_WINDOW(window_));
  if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));

  webkit_web_view_load_uri(view_, resolve_window_url(c.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (c.visible) {
    if (c.focus) {
      focus_on_map_ = true;
      gtk_window_present(GTK_WINDOW(window_));
    } else {
      gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
      gtk_widget_show(window_);
    }
    remember_normal_geometry();
  } else {
    gtk_widget_realize(window_);
  }
  return {};
}

void GtkWindowImpl::remember_normal_geometry() {
  if (!window_ || maximized_ || fullscreen_ || !gtk_widget_get_visible(window_)) return;
  int x, y, w, h;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  normal_ = Geometry{x, y, w, h};
}

// ----------------------------------------------------------------------------------- signals

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  (void)self->close();  // fails only for a closed window, which gets no delete event
  return TRUE;  // the close path decides; GTK never destroys the window by itself
}

void GtkWindowImpl::focus_changed(bool focused) {
  if (!focused) {
    if (auto x = x_focus_is_ours(); x && *x) return;  // a key grab, not a focus change
  }
  if (focused_ == focused) return;
  focused_ = focused;
  WindowEvent e{WindowEventKind::Focused};
  e.focused = focused;
  emit(e);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->shared_from_this()->focus_changed(true);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->shared_from_this()->focus_changed(false);
  return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  if (!self->window_) return FALSE;
  int x, y, w, h;
  gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  bool moved = x != self->last_x_ || y != self->last_y_;
  bool resized = w != self->last_w_ || h != self->last_h_;
  self->last_x_ = x, self->last_y_ = y, self->last_w_ = w, self->last_h_ = h;
  self->remember_normal_geometry();
  if (moved) self->emit(WindowEvent{WindowEventKind::Moved});
  if (resized) self->emit(WindowEvent{WindowEventKind::Resized});
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  GdkWindowState s = reinterpret_cast<GdkEventWindowState*>(event)->new_window_state;
  self->maximized_ = s & GDK_WINDOW_STATE_MAXIMIZED;
  self->fullscreen_ = s & GDK_WINDOW_STATE_FULLSCREEN;
  self->iconified_ = s & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Without a window manager nobody gives a newly mapped window the focus it asked for; once it
  // is viewable the request can be made directly. A workaround for sessions without a window
  // manager (a bare X server); it stays as long as the shell supports them.
  if (self->focus_on_map_) {
    self->focus_on_map_ = false;
    self->present_now();
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto* b = reinterpret_cast<GdkEventButton*>(event);
  if (b->type == GDK_BUTTON_PRESS) {
    self->press_ = Press{true, b->button, static_cast<int>(b->x_root), static_cast<int>(b->y_root), b->time};
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_button_release(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->press_.down = false;
  return FALSE;
}

void GtkWindowImpl::on_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Destroyed from outside the close path (the display went away): forget the widgets.
  if (self->view_) self->backend_.unregister_view(self->view_);
  self->window_ = nullptr;
  self->view_ = nullptr;
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  std::string l = lower(uri);
  // The command scheme is never a page: a form or link pointing at it must not run a command
  // outside the bridge.
  if (l.rfind(std::string(kIpcScheme) + ":", 0) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links that ask for a new window open in the user's browser.
    if (l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0)
      gtk_show_uri_on_window(self->window_ ? GTK_WINDOW(self->window_) : nullptr, uri.c_str(), GDK_CURRENT_TIME,
                             nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkWindowImpl::begin_drag() {
  if (!window_ || !press_.down) return;
  press_.down = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                             press_.time);
}

// ----------------------------------------------------------------------------------- operations

Status GtkWindowImpl::show() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (!gtk_widget_get_visible(window_) && hidden_at_) {
    // GTK 3 forgets a hidden window's position; put it back where the user left it. A workaround
    // that goes with GTK 3 (GTK 4 has no window positions to put back).
    gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
  }
  gtk_widget_show(window_);
  return {};
}

Status GtkWindowImpl::hide() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (gtk_widget_get_visible(window_)) {
    int x, y;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    hidden_at_ = std::make_pair(x, y);
    remember_normal_geometry();
  }
  gtk_widget_hide(window_);
  return {};
}

Status GtkWindowImpl::unminimize() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::set_focus() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (!gtk_widget_get_visible(window_)) {
    focus_on_map_ = true;
    if (auto s = show(); !s) return s;
  }
  present_now();
  return {};
}

void GtkWindowImpl::present_now() {
  if (!window_) return;
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // A fresh server timestamp: window managers refuse focus requests that look stale.
  if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
  if (auto launch = backend_.take_launch_activation()) time = present_for_launch(GTK_WINDOW(window_), *launch, time);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

Result<bool> GtkWindowImpl::is_visible() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<bool> GtkWindowImpl::is_focused() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  if (!gtk_widget_get_visible(window_)) return false;
  if (auto x = x_focus_is_ours()) return *x;
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_minimized() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  return iconified_;
}

Result<bool> GtkWindowImpl::is_maximized() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  return maximized_;
}

Status GtkWindowImpl::set_maximized(bool maximized) {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (maximized) gtk_window_maximize(GTK_WINDOW(window_));
  else gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::close() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  auto self = shared_from_this();
  // The core's close path runs the handler and destroys the window unless it was kept open.
  WindowEvent e{WindowEventKind::CloseRequested};
  emit(e);
  return {};
}

Status GtkWindowImpl::destroy() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (!window_) return {};
  GtkWidget* w = window_;
  if (view_) backend_.unregister_view(view_);
  g_signal_handlers_disconnect_by_data(w, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(w);
  return {};
}

Status GtkWindowImpl::eval(const std::string& script) {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status GtkWindowImpl::navigate(const std::string& url) {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (url.empty()) return make_error("the URL is empty");
  webkit_web_view_load_uri(view_, resolve_window_url(url).c_str());
  return {};
}

Result<std::string> GtkWindowImpl::url() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  const char* u = webkit_web_view_get_uri(view_);
  return std::string(u ? u : "");
}

Result<std::string> GtkWindowImpl::title() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(t ? t : "");
}

Status GtkWindowImpl::set_title(const std::string& title) {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  return {};
}

Status GtkWindowImpl::toggle_devtools() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
  else webkit_web_inspector_show(inspector);
  return {};
}

Result<Geometry> GtkWindowImpl::geometry() {
  FW_DCHECK_MAIN_THREAD(backend_);
  FW_TRY(alive());
  remember_normal_geometry();
  Geometry g = normal_;
  g.maximized = maximized_;
  g.fullscreen = fullscreen_;
  return g;
}

Status GtkWindowImpl::set_geometry(const Geometry& g) {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return s;
  if (!g.fullscreen && fullscreen_) gtk_window_unfullscreen(GTK_WINDOW(window_));
  if (!g.maximized && maximized_) gtk_window_unmaximize(GTK_WINDOW(window_));
  gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
  if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(window_), g.width, g.height);
  normal_ = Geometry{g.x, g.y, g.width, g.height};
  if (g.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (g.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  return {};
}

std::vector<MonitorArea> GtkWindowImpl::monitors() {
  FW_DCHECK_MAIN_THREAD(backend_);
  std::vector<MonitorArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* mon = gdk_display_get_monitor(display, i);
    if (!mon) continue;
    GdkRectangle r;
    gdk_monitor_get_workarea(mon, &r);
    out.push_back(MonitorArea{r.x, r.y, r.width, r.height});
  }
  return out;
}

// ------------------------------------------------------------------------------------- backend

std::shared_ptr<GtkWindowImpl> GtkBackend::window_for_view(WebKitWebView* view) {
  auto it = views_.find(view);
  return it == views_.end() ? nullptr : it->second.lock();
}

void GtkBackend::register_view(WebKitWebView* view, std::weak_ptr<GtkWindowImpl> window) {
  views_[view] = std::move(window);
}

void GtkBackend::unregister_view(WebKitWebView* view) { views_.erase(view); }

Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(const WindowCreateRequest& request) {
  FW_DCHECK_MAIN_THREAD(*this);
  if (!running_) return make_error("the event loop is not running");
  auto window = std::make_shared<GtkWindowImpl>(*this, request.config.label);
  FW_TRY(window->build(request));
  return std::shared_ptr<WindowImpl>(window);
}

}  // namespace fw::gtk
