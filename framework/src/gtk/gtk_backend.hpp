// The GTK3 + WebKitGTK backend: private declarations shared by the files of this folder. Nothing
// outside framework/src/gtk includes this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace fw::gtk {

class GtkWindowImpl;
class ShortcutGrabber;
class NotificationService;

// Scheme of the application's own pages ("fw://localhost/index.html") and of command calls
// ("fwipc://localhost/<command>").
inline constexpr const char* kPageScheme = "fw";
inline constexpr const char* kIpcScheme = "fwipc";
// Script world of the bridge's trusted half: page scripts cannot reach it.
inline constexpr const char* kBridgeWorld = "fw-bridge";
inline constexpr const char* kBridgeHandler = "fwipc";

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  std::string name() const override { return "gtk"; }
  int run_loop(BackendHost& host) override;
  void stop_loop(int code) override;
  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  bool loop_running() const override { return running_.load(); }

  Result<std::shared_ptr<WindowImpl>> create_window(const WindowCreateRequest& request) override;
  Result<std::shared_ptr<TrayImpl>> create_tray(
      const TraySpec& spec, std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) override;

  Status notify(const std::string& title, const std::string& body) override;
  Status grab_shortcut(const Shortcut& shortcut) override;
  Status ungrab_all_shortcuts() override;

  bool os_single_instance() const override { return true; }
  void launch_activation(const LaunchActivation& activation) override;
  std::optional<std::filesystem::path> state_dir(const std::string& identifier) const override;
  std::optional<std::filesystem::path> resource_dir() const override;
  void exec_restart() override;

  // --- used by the other files of this folder (main thread unless noted) ---
  BackendHost* host() const { return host_; }
  WebKitWebContext* web_context();
  // A new (floating) webview on the shared context with the given content manager.
  WebKitWebView* new_web_view(WebKitUserContentManager* content);
  // The window whose webview this is, if it is still alive.
  std::shared_ptr<GtkWindowImpl> window_for_view(WebKitWebView* view);
  void register_view(WebKitWebView* view, std::weak_ptr<GtkWindowImpl> window);
  void unregister_view(WebKitWebView* view);
  // A private 0700 directory for files other processes read (tray icons); created on first use,
  // removed when the loop ends.
  Result<std::filesystem::path> private_dir();
  // The activation of a later launch that no window has been presented with yet; taking it
  // leaves it to the caller to present a window with it (the end of the loop drops it).
  std::optional<LaunchActivation> take_launch_activation();
  // The webview made before the first window (gtk_prestart.cpp), with the content manager it was
  // made with; the first window takes both references, later ones get nulls.
  struct PrestartedView {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };
  void prestart_web_view();
  PrestartedView take_prestarted_view();
  void drop_prestarted_view();

 private:
  struct Posted;
  static gboolean run_posted(gpointer data);
  static void free_posted(gpointer data);
  void cancel_pending_posts();
  static gboolean on_launch_activation_unused(gpointer self);

  BackendHost* host_ = nullptr;
  std::atomic<std::thread::id> main_thread_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  int exit_code_ = 0;
  std::filesystem::path exe_path_;

  std::mutex post_mutex_;
  std::set<guint> pending_sources_;

  WebKitWebContext* web_context_ = nullptr;
  PrestartedView prestarted_;
  std::map<WebKitWebView*, std::weak_ptr<GtkWindowImpl>> views_;
  std::optional<std::filesystem::path> private_dir_;
  std::unique_ptr<ShortcutGrabber> shortcuts_;
  std::mutex notifications_mutex_;
  std::shared_ptr<NotificationService> notifications_;
  std::optional<LaunchActivation> launch_activation_;
  guint launch_activation_timer_ = 0;
};

// Main-thread singleton access for GTK callbacks that only carry a C pointer.
GtkBackend* current_backend();

// From now on a broken connection to the display (X11 or Wayland) runs the host's display-lost
// path and then ends the process with a non-zero status. Main thread, after gtk_init; may be
// called again (it re-asserts what a library may have replaced).
void watch_display_loss();

// A new pixbuf holding a copy of tightly packed 8-bit RGBA pixels; null when it is empty.
GdkPixbuf* pixbuf_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height);

// Applies a later launch's activation to a window about to be presented (main thread); gives the
// timestamp to present it with, `time` unless the launch's own is better.
guint32 present_for_launch(GtkWindow* window, const LaunchActivation& activation, guint32 time);
// After the display is open: takes this launch's xdg-activation token from the environment.
void adopt_own_activation_token();

// GDK keysym of a canonical key name ("A", "F5", "ArrowUp"); 0 when the name is unknown.
unsigned keysym_for_key(const std::string& key);
// GDK modifier mask of the framework's modifiers.
GdkModifierType gdk_modifiers(uint32_t modifiers);

// Desktop notifications over the session bus (org.freedesktop.Notifications), sent and answered
// asynchronously on the main loop: the caller never waits for the notification server.
class NotificationService {
 public:
  struct Shared;
  // `app_name` is shown as the sender; `identifier` names the desktop entry and the icon. Clicks
  // reach the backend's host on the main thread.
  NotificationService(GtkBackend* backend, std::string app_name, std::string identifier);
  ~NotificationService();
  // Any thread. Asks only the bus daemon (which answers even while the notification server
  // hangs) whether a notification service is there; the notification itself is sent without
  // waiting for its answer.
  Status notify(const std::string& title, const std::string& body);

 private:
  std::shared_ptr<Shared> shared_;
};

// Global shortcuts through passive key grabs on the X11 root window.
class ShortcutGrabber {
 public:
  explicit ShortcutGrabber(BackendHost* host);
  ~ShortcutGrabber();
  Status grab(const Shortcut& shortcut);
  Status ungrab_all();

 private:
  struct Grab;
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer data);
  GdkFilterReturn handle(void* xevent);

  BackendHost* host_;
  std::vector<std::unique_ptr<Grab>> grabs_;
  bool filter_installed_ = false;
  unsigned num_lock_mask_ = 0;
};

}  // namespace fw::gtk
