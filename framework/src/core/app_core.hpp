// Internal: the shared core behind App, AppHandle, Window and the backends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace fw {

namespace detail {

// A small fixed pool of worker threads; tasks run in submission order per worker.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(size_t workers);
  // Ends the runtime without a time limit (end(), waiting as long as the tasks under way take).
  ~AsyncRuntime();
  // Queues the task; dropped (destroyed at once, never run) once the runtime is ending.
  void spawn(std::function<void()> task);
  // From now on no task starts: the queued ones are destroyed unrun, the workers end as their
  // current task returns. Waits up to `patience` for every worker to end; true when all have
  // ended and been joined. Workers still busy then are left running (never joined again).
  bool end(std::chrono::milliseconds patience);

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable workers_ended_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t running_workers_ = 0;
  std::vector<std::thread> threads_;
};

// The shared runtime, created on first use; lives until the process ends.
AsyncRuntime& shared_runtime();

// Runs fn on the main thread and waits (directly when already there). Fails without running fn
// when the core is gone or the event loop is not running.
Status run_on_main(AppCore* core, std::function<void()> fn);

// Window-state file: {"<label>": {"x":..,"y":..,"width":..,"height":..,"maximized":..,
// "fullscreen":..}}. Missing or unreadable: nothing.
std::optional<Geometry> load_window_state(const std::filesystem::path& file, const std::string& label);
// Replaces the label's entry; written to a temporary file and renamed over the old one.
void save_window_state(const std::filesystem::path& file, const std::string& label, const Geometry& geometry,
                       uint32_t flags);
// A remembered geometry as it may be applied on these monitors: a position no monitor shows any
// more is dropped (the window is centred instead), a size larger than the monitor is shrunk.
Geometry fit_to_monitors(Geometry geometry, const std::vector<MonitorArea>& monitors, bool* position_usable);

// Framework commands ("plugin:window|is_visible"): runs one that the permission grant admitted.
// False when the framework has no such command (the call is then rejected as not found).
bool run_framework_command(AppCore& core, const std::shared_ptr<Window>& window, CommandCall& call);

// Single-instance channel over a Unix socket in a private directory. acquire() either hands the
// launch to a running instance (HandedOver: the caller exits with status 0), or finds an instance
// running that does not take it within `patience` (Unreachable: the caller exits non-zero rather
// than become a second instance), or becomes the primary (Primary) and calls on_launch on its
// listener thread for every later launch. An error means no running instance is known and none
// can be kept out: the caller runs on its own.
class SingleInstanceChannel {
 public:
  enum class Role { Primary, HandedOver, Unreachable };
  struct Acquired {
    Role role = Role::Primary;
    std::unique_ptr<SingleInstanceChannel> channel;  // Primary
    std::string reason;                              // Unreachable: why the hand-over failed
  };
  // Blocks for at most about `patience` (plus one hand-over attempt).
  static Result<Acquired> acquire(const std::string& identifier, const SecondLaunch& launch,
                                  std::function<void(SecondLaunch)> on_launch,
                                  std::chrono::milliseconds patience = std::chrono::seconds(5));
  virtual ~SingleInstanceChannel() = default;
};

}  // namespace detail

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  // --- assembly (before build) ---
  std::shared_ptr<Backend> backend;
  std::optional<SingleInstancePlugin> single_instance;
  std::optional<WindowStatePlugin> window_state;
  std::optional<NotificationPlugin> notification;
  std::optional<GlobalShortcutPlugin> global_shortcut;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler invoke_handler;
  std::function<Status(AppHandle&)> setup_hook;
  std::function<void(Window&, const WindowEvent&)> window_event_handler;
  std::function<void(AppHandle&, const RunEvent&)> run_event_handler;
  std::optional<Context> ctx;

  // --- running state ---
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Window>> windows;
  std::map<std::string, TrayItemPtr> trays;
  std::map<std::string, std::function<void(AppHandle&, const MenuEvent&)>> tray_handlers;
  std::map<std::string, std::vector<MenuItemPtr>> tray_menus;  // the items of each tray's menu
  std::vector<Shortcut> shortcuts;
  std::optional<UpdaterSettings> updater;
  std::unique_ptr<detail::SingleInstanceChannel> instance_channel;
  std::atomic<bool> exiting{false};
  std::atomic<bool> restart_after_exit{false};
  // The Exit event runs once, from whichever of the two exit paths gets there first.
  std::atomic<bool> exit_event_sent{false};

  AppHandle handle() { return AppHandle(shared_from_this()); }
  std::optional<std::filesystem::path> window_state_file() const;
  void save_all_window_states();

  // --- BackendHost ---
  void loop_ready() override;
  void window_event(const std::string& label, const WindowEvent& event) override;
  void request_exit(int code) override;
  void display_lost(int code) override;
  void reopen(bool has_visible_windows) override;
  void menu_event(const std::string& tray_id, const std::string& item_id) override;
  void shortcut_event(const Shortcut& shortcut, ShortcutState state) override;
  void notification_activated() override;
  void invoke(const std::string& label, std::string command, CommandCall::Body body, Origin origin,
              std::shared_ptr<Responder> responder) override;
  void second_instance(SecondLaunch launch) override;
  std::optional<std::vector<uint8_t>> asset(const std::string& path) override;
  const Context& context() const override { return *ctx; }
};

}  // namespace fw
