// Application assembly (Builder), the running application (App) and its handle (AppHandle).
//
// Threading: the event loop runs on the thread that calls App::run (the main thread). AppHandle is
// copyable and usable from any thread. Window, webview, menu and tray work is carried out on the
// main thread; other threads post it there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "framework/command.hpp"
#include "framework/context.hpp"
#include "framework/plugins.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace fw {

class AppCore;
class Backend;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Application-wide state objects, by type; null when the type was never registered.
  template <class T>
  T* state() const {
    return static_cast<T*>(state_by_type(std::type_index(typeid(T))));
  }

  const Context& context() const;
  const Config& config() const;
  const PackageInfo& package_info() const;

  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Runs fn on the main thread. post() never waits. run_sync() is the deliberate wait for the main
  // thread, for a caller that needs what fn finds there before it can go on: it runs fn directly
  // when called on the main thread, and fails instead of waiting once the loop has ended.
  Status post(std::function<void()> fn) const;
  Status run_sync(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Ends the event loop with this code: ExitRequested, then Exit, then App::run returns.
  void exit(int code) const;
  // Ends this process through the exit path and starts the (possibly replaced) executable again.
  void restart() const;

  std::optional<std::filesystem::path> resource_dir() const;

  // Async runtime: a small fixed pool of worker threads, created on first use. Once the runtime
  // has been ended (end_async_runtime) a task is dropped without running.
  void spawn(std::function<void()> task) const;

  // Runs task on the async runtime, then reply(result) on the main thread (reply() when task
  // returns void). Never waits. Nothing runs on the main thread but the reply, and the reply
  // only there. When the loop has ended before the reply could run, the reply is dropped: it
  // never runs, and what task and reply captured is destroyed all the same (on the worker, or on
  // the main thread as the ended loop releases its pending work). A task that throws gets no
  // reply. Task and reply may be move-only.
  template <class Task, class Reply>
  void post_task_and_reply(Task task, Reply reply) const;

  // Menu-bar items.
  Result<TrayItemPtr> add_tray(TraySpec spec) const;
  TrayItemPtr tray_by_id(const std::string& id) const;

  // Plugins registered after the build (the updater is added by the start-up hook).
  Status add_updater_plugin() const;
  // Error when the plugin is not registered.
  Result<Notifications> notifications() const;
  Result<GlobalShortcuts> global_shortcuts() const;
  Result<UpdaterBuilder> updater_builder() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* state_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on this thread until the application exits; returns the exit code. The
  // run handler sees every application event; at Ready the framework has already created the
  // configured windows and run the setup hook.
  int run(std::function<void(AppHandle&, const RunEvent&)> on_run_event);

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  // The backend the application runs on; build() fails without one. The program's entry chooses
  // it (make_gtk_backend() in the shipped binary), tests give a headless one.
  Builder& backend(std::shared_ptr<Backend> backend);

  Builder& plugin(SingleInstancePlugin p);
  Builder& plugin(WindowStatePlugin p);
  Builder& plugin(NotificationPlugin p);
  Builder& plugin(GlobalShortcutPlugin p);

  // Registers a state object of type T. A second registration of the same type makes build() fail.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    auto obj = std::make_shared<T>(std::forward<Args>(args)...);
    add_state(std::type_index(typeid(T)), typeid(T).name(), std::shared_ptr<void>(obj, obj.get()));
    return *this;
  }

  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(std::function<Status(AppHandle&)> hook);
  Builder& on_window_event(std::function<void(Window&, const WindowEvent&)> handler);

  Result<App> build(Context context);

 private:
  void add_state(std::type_index type, const char* name, std::shared_ptr<void> object);
  std::shared_ptr<AppCore> core_;
  std::optional<std::string> error_;
};

// Ends the async runtime at the end of the process, after App::run has returned: no task starts
// any more (queued ones are dropped, what they captured destroyed), and the tasks under way are
// waited for, at most `patience`. True when every worker has ended and been joined; false when a
// task is still running then (blocked in the network, say): its worker is left to the process's
// end, which must then not run static destructors under it. Call once; blocks the caller.
bool end_async_runtime(std::chrono::milliseconds patience);

template <class Task, class Reply>
void AppHandle::post_task_and_reply(Task task, Reply reply) const {
  using T = std::invoke_result_t<Task&>;
  // One record shared by the worker's closure and the main thread's: std::function needs
  // copyable closures, and whichever of them goes last destroys task, reply and result.
  struct Job {
    Task task;
    Reply reply;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  };
  auto job = std::make_shared<Job>(Job{std::move(task), std::move(reply), std::nullopt});
  AppHandle self = *this;
  spawn([self, job]() mutable {
    if constexpr (std::is_void_v<T>) {
      job->task();
      job->result.emplace(true);
    } else {
      job->result.emplace(job->task());
    }
    (void)self.post([job = std::move(job)] {
      if constexpr (std::is_void_v<T>) {
        job->reply();
      } else {
        job->reply(std::move(*job->result));
      }
    });
  });
}

}  // namespace fw
