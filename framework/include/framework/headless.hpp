// The in-memory backend for tests. It runs the same program code as the real backend: windows with
// visible, focused and minimized flags, recorded scripts, recorded tray texts and notifications,
// and simulated shortcut presses, menu choices, close requests and second launches.
//
// Typical use: build the application with a HeadlessBackend, start App::run on a thread of its own
// (that thread becomes the main thread), wait_ready(), drive it through the simulate_* and invoke
// calls (each posts into the loop and waits), read the records, then exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace fw::headless {

struct WindowRecord {
  std::string label{};
  bool exists = false;
  bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
  bool destroyed = false;
  std::string url{}, title{};
  Geometry geometry{};
  std::vector<std::string> scripts{};  // every script handed to eval, in order
  // The later launch whose activation the window was last given the focus with, if any.
  std::optional<LaunchActivation> presented_for_launch{};
};

struct TrayMenuRecord {
  std::string id, text;
  bool separator = false, enabled = true;
  std::optional<std::string> accelerator;
};

struct TrayRecord {
  bool exists = false;
  std::string id;
  std::optional<std::string> tooltip, title;
  bool has_icon = false, icon_is_template = false, menu_on_left_click = false;
  uint32_t icon_width = 0, icon_height = 0;
  std::optional<std::string> themed_icon_name;
  size_t themed_icon_svg_size = 0;
  std::vector<TrayMenuRecord> menu;
};

struct NotificationRecord {
  std::string title, body;
};

struct InvokeResult {
  bool ok = false;
  std::string json;    // resolved JSON text, or the rejection value as JSON text, or the raw bytes
  bool bytes = false;  // resolved with raw bytes (json then holds them)
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // --- Backend ---
  std::string name() const override { return "headless"; }
  int run_loop(BackendHost& host) override;
  void stop_loop(int code) override;
  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  bool loop_running() const override;
  Result<std::shared_ptr<WindowImpl>> create_window(const WindowCreateRequest& request) override;
  Result<std::shared_ptr<TrayImpl>> create_tray(
      const TraySpec& spec,
      std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) override;
  Status notify(const std::string& title, const std::string& body) override;
  Status grab_shortcut(const Shortcut& shortcut) override;
  Status ungrab_all_shortcuts() override;
  bool os_single_instance() const override { return false; }
  void launch_activation(const LaunchActivation& activation) override;
  std::optional<std::filesystem::path> state_dir(const std::string& identifier) const override;
  std::optional<std::filesystem::path> resource_dir() const override;
  void exec_restart() override;

  // --- test controls (any thread but the main thread unless noted) ---
  // Waits until the loop has run the setup hook and the Ready event; false on timeout.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until run_loop has returned; false on timeout.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(10));

  WindowRecord window(const std::string& label) const;
  TrayRecord tray(const std::string& id) const;
  std::vector<NotificationRecord> notifications() const;
  std::vector<Shortcut> grabbed_shortcuts() const;
  bool restart_requested() const;
  // Forgets the recorded scripts and notifications, which a long run (a fuzzer's) would pile up.
  void clear_records();

  // Makes notify() fail with this text (nullopt: succeed again).
  void set_notification_failure(std::optional<std::string> error);
  // Makes grab_shortcut() fail with this text.
  void set_grab_failure(std::optional<std::string> error);
  // Makes create_tray() fail with this text.
  void set_tray_failure(std::optional<std::string> error);
  // Makes every window query (is_visible, is_focused) fail with this text.
  void set_window_query_failure(std::optional<std::string> error);
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void set_state_dir(std::optional<std::filesystem::path> dir);

  // Sets window flags directly, as the window manager would (no events).
  void set_window_flags(const std::string& label, std::optional<bool> visible,
                        std::optional<bool> focused, std::optional<bool> minimized);

  // Simulated user and system actions; each runs on the main thread and waits until handled.
  void simulate_close_request(const std::string& label);
  void simulate_focus(const std::string& label, bool focused);  // sets the flag and emits Focused
  void simulate_reopen(bool has_visible_windows = true);
  void simulate_shortcut(const Shortcut& shortcut, ShortcutState state);
  void simulate_menu_choice(const std::string& tray_id, const std::string& item_id);
  void simulate_notification_click();
  void simulate_second_launch(std::vector<std::string> argv, std::string cwd, LaunchActivation activation = {});
  void simulate_exit_request(int code = 0);  // as from a signal: the normal exit path
  // The display connection breaks: the host's display-lost path, then the loop ends with the code
  // (where the real backend would end the process).
  void simulate_display_lost(int code);
  // A command call from a page of window `label`. The future is ready when the call is answered
  // (it may never be, for a command that restarts the application).
  std::future<InvokeResult> invoke(const std::string& label, const std::string& command,
                                   CommandCall::Body body, Origin origin = Origin::local("index.html"));
  // Runs fn on the main thread and waits.
  void on_main(std::function<void()> fn);

 private:
  struct WindowState;
  struct TrayState;
  class HWindow;
  class HTray;
  class HMenuItem;
  friend class HWindow;
  friend class HTray;
  friend class HMenuItem;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false, stopped_ = false, ready_ = false, quit_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  BackendHost* host_ = nullptr;
  std::map<std::string, std::shared_ptr<WindowState>> windows_;
  std::map<std::string, std::shared_ptr<TrayState>> trays_;
  std::vector<NotificationRecord> notifications_;
  std::vector<Shortcut> grabbed_;
  std::optional<std::string> notify_failure_, grab_failure_, tray_failure_, query_failure_;
  std::optional<std::filesystem::path> resource_dir_, state_dir_;
  bool restart_requested_ = false;
  std::optional<LaunchActivation> pending_launch_;
};

// Runs an application on a thread of its own for a test, and ends it (with a watchdog) when the
// harness goes out of scope.
class Harness {
 public:
  explicit Harness(App app, std::shared_ptr<HeadlessBackend> backend,
                   std::function<void(AppHandle&, const RunEvent&)> on_run_event = {});
  ~Harness();
  HeadlessBackend& backend() { return *backend_; }
  AppHandle handle() { return app_.handle(); }
  // Ends the loop through the exit path (if still running) and returns the exit code.
  int stop(int code = 0);
  std::optional<int> exit_code() const;

 private:
  App app_;
  std::shared_ptr<HeadlessBackend> backend_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
};

}  // namespace fw::headless
