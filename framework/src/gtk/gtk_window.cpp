// Windows, webviews, the application's page scheme and the command bridge.
#include "gtk/gtk_window.hpp"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
// Xlib's Status and None macros would rename the framework's names below.
#undef Status
#undef None

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_core.hpp"
#include "core/bridge.hpp"
#include "core/thread_check.hpp"
#include "gtk/bridge_scripts.hpp"
#include "gtk/gtk_rendering.hpp"

namespace fw::gtk {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The icon theme's images of the application's icon, 16 to 128 px, smallest first; none when the
// theme has no such icon. X carries a window's icons in one property that GTK keeps within one
// request of 65535 words, one per pixel, which a 256 px image alone overflows; GTK's own lookup by
// name takes the theme's sizes in no fixed order and drops all after the first that does not fit.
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

bool is_page_scheme_url(const std::string& url) {
  return lower(url).rfind(std::string(kPageScheme) + "://", 0) == 0;
}

const char* mime_type_for(const std::string& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},         {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff2", "font/woff2"},       {".woff", "font/woff"},
      {".ttf", "font/ttf"},           {".wasm", "application/wasm"},  {".txt", "text/plain"},
  };
  std::string p = lower(path);
  for (auto& [ext, mime] : table) {
    size_t n = std::strlen(ext);
    if (p.size() >= n && p.compare(p.size() - n, n, ext) == 0) return mime;
  }
  return "application/octet-stream";
}

// Sends a complete response that owns `body` (no copy: pixel answers run to many megabytes);
// `headers` pairs are added to it.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type also goes in the header map: pages read it there (a raw-bytes answer is told apart
  // from a JSON one by it), and the map given here replaces the response's own headers.
  soup_message_headers_append(h, "Content-Type", content_type);
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- the application's pages: fw://localhost/<asset> ---
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GtkBackend* backend = current_backend();
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::vector<uint8_t>> bytes;
  if (backend && backend->host()) bytes = backend->host()->asset(path);
  if (!bytes) {
    respond(request, 404, "text/plain", "Not found: " + path, {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
  if (backend && backend->host()) {
    const auto& csp = backend->host()->context().config.csp;
    if (csp && !csp->empty()) headers.emplace_back("Content-Security-Policy", *csp);
  }
  respond(request, 200, mime_type_for(path), std::string(bytes->begin(), bytes->end()), headers);
}

// --- command calls: fwipc://localhost/<command> ---
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  GtkBackend* backend = current_backend();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkWindowImpl> window = backend && view ? backend->window_for_view(view) : nullptr;
  if (!window) {
    respond(request, 400, "application/json", "\"the calling window is gone\"", {});
    return;
  }
  window->handle_ipc_request(request);
}

// A call in flight: answered once, on the main thread, through whichever route it came.
class PendingCall {
 public:
  using Finish = std::function<void(Answer answer)>;
  explicit PendingCall(Finish finish) : finish_(std::move(finish)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    // A handler that dropped the call without answering must not leave the page's promise
    // pending forever.
    if (!done_) answer(Answer{Answer::Kind::Rejected, "\"the command was dropped without an answer\""});
  }
  // Any thread: a worker's answer is carried over to the main thread, which owns the request.
  void answer(Answer a) {
    if (done_) return;
    done_ = true;
    GtkBackend* backend = current_backend();
    if (!backend) return;
    if (backend->on_main_thread()) {
      finish_(std::move(a));
    } else {
      // The finish closure owns the request; when the loop has ended it is simply released.
      backend->post([finish = std::move(finish_), a = std::move(a)]() mutable { finish(std::move(a)); });
    }
  }

 private:
  Finish finish_;
  bool done_ = false;
};

std::shared_ptr<Responder> make_responder(PendingCall::Finish finish) {
  auto call = std::make_shared<PendingCall>(std::move(finish));
  return std::make_shared<Responder>([call](Answer answer) { call->answer(std::move(answer)); });
}

std::string read_all(GInputStream* stream, bool* too_big) {
  std::string out;
  if (!stream) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > detail::kMaxBridgeBodyBytes) {
      *too_big = true;
      break;
    }
  }
  return out;
}

}  // namespace

std::string origin_of_url(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  const char* host = g_uri_get_host(uri);
  if (host && *host) {
    std::string scheme = lower(g_uri_get_scheme(uri));
    std::string h = lower(host);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    out = scheme + "://" + h;
    int port = g_uri_get_port(uri);
    bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (port > 0 && !default_port) out += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

std::string resolve_window_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.rfind("about:", 0) == 0 || url.rfind("data:", 0) == 0) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kPageScheme) + "://localhost/" + path;
}

void register_schemes(GtkBackend&, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, serve_ipc, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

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
  WebKitUserScript* page = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* trusted =
      webkit_user_script_new_for_world(kTrustedBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, page);
  webkit_user_content_manager_add_script(content_, trusted);
  webkit_user_script_unref(page);
  webkit_user_script_unref(trusted);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler, kBridgeWorld);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);

  view_ = pre.view ? pre.view
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                                  "user-content-manager", content_, nullptr));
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

// Whether the X server's input focus is on this window (or inside it). GTK's own notion follows
// focus events, and an active key grab (a global shortcut being pressed) reports as a focus loss
// although the focus never moved. Nothing when the display is not X11.
std::optional<bool> GtkWindowImpl::x_focus_is_ours() const {
  GdkWindow* gw = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  ::Window ours = GDK_WINDOW_XID(gw);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  for (int depth = 0; focus > PointerRoot && depth < 64; ++depth) {
    if (focus == ours) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
    Bool ok = XQueryTree(dpy, focus, &root, &parent, &children, &n);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
    if (children) XFree(children);
    if (!ok || parent == root) break;
    focus = parent;
  }
  return false;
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
  // is viewable the request can be made directly.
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

// ------------------------------------------------------------------------------------- bridge

// The calling page's origin as the engine tells it. `claimed` is the request's Origin header
// (is_url false) or the top frame's location read by the trusted script world (is_url true); it
// must name the origin of the page that the main frame shows, so a call from a frame of any
// other origin is refused.
std::optional<Origin> GtkWindowImpl::caller_origin(const char* claimed, bool is_url, std::string* why) {
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!page || !*page) {
    *why = "no page is loaded in the window";
    return std::nullopt;
  }
  std::string page_origin = origin_of_url(page);
  std::string caller = claimed ? (is_url ? origin_of_url(claimed) : lower(claimed)) : std::string();
  if (page_origin.empty() || caller.empty() || caller != page_origin) {
    *why = "command calls are accepted only from the window's top-level page";
    return std::nullopt;
  }
  std::string url = is_url ? std::string(claimed) : std::string(page);
  if (is_page_scheme_url(url)) return Origin::local(url);
  return Origin::remote(url);
}

void GtkWindowImpl::handle_ipc_request(WebKitURISchemeRequest* request) {
  FW_DCHECK_MAIN_THREAD(backend_);
  auto self = shared_from_this();
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  std::string allow_origin = origin_header ? origin_header : "null";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", allow_origin}, {"Cache-Control", "no-store"}, {"Vary", "Origin"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string m = method ? method : "GET";
  if (m == "OPTIONS") {
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    respond(request, 204, "text/plain", {}, headers);
    return;
  }
  auto reject_now = [&](const std::string& text) {
    respond(request, 400, "application/json", detail::rejection_json(text), headers);
  };
  if (m != "POST") return reject_now("command calls must be POST requests");
  std::string why;
  auto origin = caller_origin(origin_header, false, &why);
  if (!origin) return reject_now(why);

  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  bool bytes = uri && std::strstr(uri, "?body=bytes") != nullptr;

  bool too_big = false;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string raw = read_all(stream, &too_big);
  if (stream) g_object_unref(stream);
  if (too_big) return reject_now("the command arguments are too large (more than 64 MiB)");
  auto call = detail::decode_scheme_call(path ? path : "/", bytes, raw);
  if (!call) return reject_now(call.error());

  g_object_ref(request);
  auto responder = make_responder([request, headers](Answer answer) {
    detail::SchemeReply reply = detail::scheme_reply(std::move(answer));
    respond(request, reply.status, reply.content_type, std::move(reply.body), headers);
    g_object_unref(request);
  });
  backend_.host()->invoke(label_, std::move(call->command), std::move(call->body), std::move(*origin),
                          std::move(responder));
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto self = static_cast<GtkWindowImpl*>(data)->shared_from_this();
  JSCContext* context = jsc_value_get_context(value);
  auto send = [](JSCContext* ctx, WebKitScriptMessageReply* r, const Answer& answer) {
    std::string payload = detail::script_reply(answer);
    GBytes* bytes = g_bytes_new_static(payload.data(), payload.size());
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  auto reject_now = [&](const std::string& text) {
    send(context, reply, Answer{Answer::Kind::Rejected, detail::rejection_json(text)});
    return TRUE;
  };
  // Read with its length: a NUL inside the message must reach the decoder, not cut the text short.
  std::string text;
  if (jsc_value_is_string(value)) {
    if (GBytes* b = jsc_value_to_string_as_bytes(value)) {
      gsize n = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
      if (p) text.assign(p, n);
      g_bytes_unref(b);
    }
  }
  auto msg = detail::decode_script_message(text);
  if (!msg) return reject_now(msg.error());
  if (msg->kind == detail::ScriptMessage::Kind::Drag) {
    self->begin_drag();
    send(context, reply, Answer{Answer::Kind::Resolved, "null"});
    return TRUE;
  }
  std::string why;
  auto origin = self->caller_origin(msg->href.c_str(), true, &why);
  if (!origin) return reject_now(why);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto responder = make_responder([context, reply, send](Answer answer) {
    send(context, reply, answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  self->backend_.host()->invoke(self->label_, std::move(msg->call.command), std::move(msg->call.body),
                                std::move(*origin), std::move(responder));
  return TRUE;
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
    // GTK forgets a hidden window's position; put it back where the user left it.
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
  if (auto s = alive(); !s) return Error{s.error()};
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<bool> GtkWindowImpl::is_focused() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return Error{s.error()};
  if (!gtk_widget_get_visible(window_)) return false;
  if (auto x = x_focus_is_ours()) return *x;
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_minimized() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return Error{s.error()};
  return iconified_;
}

Result<bool> GtkWindowImpl::is_maximized() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return Error{s.error()};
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
  if (auto s = alive(); !s) return Error{s.error()};
  const char* u = webkit_web_view_get_uri(view_);
  return std::string(u ? u : "");
}

Result<std::string> GtkWindowImpl::title() {
  FW_DCHECK_MAIN_THREAD(backend_);
  if (auto s = alive(); !s) return Error{s.error()};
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
  if (auto s = alive(); !s) return Error{s.error()};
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

WebKitWebContext* GtkBackend::web_context() {
  if (!web_context_) {
    web_context_ = webkit_web_context_get_default();
    register_schemes(*this, web_context_);
  }
  return web_context_;
}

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
  if (Status s = window->build(request); !s) return Error{s.error()};
  return std::shared_ptr<WindowImpl>(window);
}

}  // namespace fw::gtk
