// One top-level window with its webview. Its members are defined by concern: the window itself in
// gtk_window.cpp, the command bridge (attach_bridge, caller_origin and the two transports,
// handle_ipc_request and on_script_message) in gtk_bridge.cpp, and the X11 focus query in
// gtk_x11_focus.cpp.
#pragma once

#include "gtk/gtk_backend.hpp"

namespace fw::gtk {

class GtkWindowImpl final : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackend& backend, std::string label);
  ~GtkWindowImpl() override;

  Status build(const WindowCreateRequest& request);
  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Status set_maximized(bool maximized) override;
  Status close() override;
  Status destroy() override;
  Status eval(const std::string& script) override;
  Status navigate(const std::string& url) override;
  Result<std::string> url() override;
  Result<std::string> title() override;
  Status set_title(const std::string& title) override;
  Status toggle_devtools() override;
  Result<Geometry> geometry() override;
  Status set_geometry(const Geometry& geometry) override;
  std::vector<MonitorArea> monitors() override;

  // A command call that arrived as a fwipc:// request.
  void handle_ipc_request(WebKitURISchemeRequest* request);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_destroyed(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);

  Status alive() const;
  void emit(WindowEvent event);
  void focus_changed(bool focused);
  std::optional<bool> x_focus_is_ours() const;
  void remember_normal_geometry();
  void begin_drag();
  void present_now();
  std::optional<Origin> caller_origin(const char* claimed_origin_or_url, bool is_url, std::string* why);
  // Puts the bridge's two script halves and its script-message handler on content_.
  void attach_bridge();

  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* css_ = nullptr;

  Geometry normal_{};  // the last geometry while neither maximized nor full-screen
  bool maximized_ = false, fullscreen_ = false, iconified_ = false, focused_ = false;
  bool focus_on_map_ = false;  // focus was asked for before the window was viewable
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_w_ = -1, last_h_ = -1;
  std::optional<std::pair<int, int>> hidden_at_;
  struct Press {
    bool down = false;
    guint button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace fw::gtk
