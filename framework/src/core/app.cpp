/*
 * Carries an application from assembly to process end around one shared core. The builder fills
 * the core, App::run settles whether this process may go on and then enters the backend's loop,
 * and the backend reports windows, menus, page calls and exits back to the core. AppHandle reaches
 * the same core from handlers and from other threads, whose window work is posted to the main
 * thread. The mutex guards the window and tray maps and is not recursive, so handlers are called
 * after it is released and may look up windows or trays themselves. Two atomic flags keep
 * overlapping exit requests to a single Exit event.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "core/app_core.hpp"

namespace fw {

namespace detail {

// The core is a plain pointer, so the caller must keep it alive for the whole wait.
Status run_on_main(AppCore* core, std::function<void()> fn) {
  if (!core || !core->backend) return make_error("the application has ended");
  Backend& b = *core->backend;
  // Waiting for a posted closure on the main thread would block the thread that has to run it, so
  // fn runs in place here, even when the loop is not running.
  if (b.on_main_thread()) {
    fn();
    return {};
  }
  if (!b.loop_running()) return make_error("the event loop is not running");
  // A promise cannot be copied; holding it through a shared pointer keeps the closure copyable.
  // The future has to be taken before the pointer moves into the closure.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The closure alone owns the promise (no copy stays here): if the loop ends before running it,
  // destroying the closure breaks the promise and the wait below ends with an error instead of
  // hanging.
  if (!b.post([fn = std::move(fn), done = std::move(done)]() mutable {
        fn();
        done->set_value();
      }))
    return make_error("the event loop is not running");
  try {
    // Returns once fn has run, or throws broken_promise when the closure was destroyed unrun.
    future.get();
  } catch (const std::future_error&) {
    return make_error("the event loop ended before the operation ran");
  }
  return {};
}

}  // namespace detail

// ------------------------------------------------------------------------------------- AppCore

std::optional<std::filesystem::path> AppCore::window_state_file() const {
  // Nothing is remembered unless the window-state plugin was registered. Callers take an empty
  // result as "do not load or save", and a present result as proof that window_state may be
  // dereferenced.
  if (!window_state || !ctx || !backend) return std::nullopt;
  auto dir = backend->state_dir(ctx->config.identifier);
  if (!dir) return std::nullopt;
  return *dir / window_state->filename;
}

// Must run on the main thread, because it asks each WindowImpl for its geometry directly instead
// of going through Window.
void AppCore::save_all_window_states() {
  auto file = window_state_file();
  if (!file) return;
  std::vector<std::shared_ptr<Window>> list;
  {
    // The list is copied so that the lock is not held during backend calls and file writes; the
    // shared pointers keep the windows alive meanwhile.
    std::lock_guard lock(mutex);
    for (auto& [label, w] : windows) list.push_back(w);
  }
  for (auto& w : list) {
    if (window_state->denylist.count(w->label())) continue;
    // A window whose geometry cannot be read is skipped, which leaves its earlier entry in the
    // file as it was.
    if (auto g = w->impl()->geometry(); g.ok())
      detail::save_window_state(*file, w->label(), *g, window_state->state_flags);
  }
}

// Configured windows are created first, then the setup hook runs, then Ready is sent, so both the
// hook and the Ready handler can find the windows by label.
void AppCore::loop_ready() {
  auto file = window_state_file();
  for (const WindowConfig& wc : ctx->config.windows) {
    if (!wc.create) continue;
    WindowCreateRequest req{wc, std::nullopt};
    if (file && !window_state->skip_initial_state && !window_state->denylist.count(wc.label)) {
      // A remembered geometry is used only in the aspects the flags name; the others fall back to
      // the configuration. With the size flag unset, a saved 1200x900 at (40, 30) and a configured
      // 800x600, the request carries 800x600 at (40, 30).
      if (auto g = detail::load_window_state(*file, wc.label)) {
        uint32_t f = window_state->state_flags;
        Geometry r = *g;
        if (!(f & kStateSize)) {
          r.width = static_cast<int>(wc.width);
          r.height = static_cast<int>(wc.height);
        }
        if (!(f & kStateMaximized)) r.maximized = false;
        if (!(f & kStateFullscreen)) r.fullscreen = false;
        req.restored = r;
        // Without the position aspect the window keeps its configured placement.
        if (!(f & kStatePosition)) req.config.center = wc.center;
      }
    }
    // One window that fails to open does not stop the start: the failure is logged and the
    // remaining windows are still created.
    auto impl = backend->create_window(req);
    if (!impl) {
      std::fprintf(stderr, "[fw] could not create window '%s': %s\n", wc.label.c_str(), impl.error().c_str());
      continue;
    }
    // The window refers to the core weakly, since the core owns the window through its map and a
    // strong reference back would keep both alive for good.
    auto w = std::make_shared<Window>(weak_from_this(), wc.label, *impl);
    std::lock_guard lock(mutex);
    windows[wc.label] = w;
  }
  AppHandle h = handle();
  // A failing hook starts an exit with code 1 and skips Ready. The exit takes the usual path, so
  // the run handler still sees ExitRequested.
  if (setup_hook) {
    Status s = setup_hook(h);
    if (!s) {
      std::fprintf(stderr, "[fw] setup hook failed: %s\n", s.error().c_str());
      request_exit(1);
      return;
    }
  }
  if (run_event_handler) run_event_handler(h, RunEvent{RunEventKind::Ready});
}

// The local shared pointer keeps the window valid for the handler and the steps below, even after
// its map entry is erased.
void AppCore::window_event(const std::string& label, const WindowEvent& event) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it != windows.end()) w = it->second;
  }
  if (!w) return;
  if (window_event_handler) window_event_handler(*w, event);
  // The event is const, but prevent_close() writes through a shared flag, so a handler's veto is
  // visible here once it has returned.
  if (event.kind == WindowEventKind::CloseRequested && !*event.close_prevented) {
    // Saved before the destroy, while the window can still report its geometry, and before the
    // erase, after which save_all_window_states no longer sees it.
    if (auto file = window_state_file(); file && !window_state->denylist.count(label))
      if (auto g = w->impl()->geometry(); g.ok())
        detail::save_window_state(*file, label, *g, window_state->state_flags);
    // Nothing refuses a destroy: a window already gone has nothing left to destroy, and it is
    // forgotten below either way.
    (void)w->impl()->destroy();
    // Decided under the same lock as the erase but acted on after its release, because
    // request_exit goes on to take the mutex when it saves window states.
    bool none_left;
    {
      std::lock_guard lock(mutex);
      windows.erase(label);
      none_left = windows.empty();
    }
    // The program is told here rather than by the backend's own report: a Destroyed event arriving
    // after the erase finds no entry for the label and returns at the top.
    WindowEvent destroyed{WindowEventKind::Destroyed};
    if (window_event_handler) window_event_handler(*w, destroyed);
    if (none_left) request_exit(0);
  } else if (event.kind == WindowEventKind::Destroyed) {
    // A window that goes without a close request is just forgotten: no geometry is saved and no
    // exit is requested from here.
    std::lock_guard lock(mutex);
    windows.erase(label);
  }
}

// Runs on the main thread, in a fixed order: ask the program, save the windows while they still
// exist, send Exit, stop the loop.
void AppCore::request_exit(int code) {
  // The exchange lets one request through at a time. A handler that calls exit again during
  // ExitRequested comes back here and returns at once, instead of recursing.
  if (exiting.exchange(true)) return;
  AppHandle h = handle();
  RunEvent req{RunEventKind::ExitRequested, code};
  if (run_event_handler) run_event_handler(h, req);
  if (*req.exit_prevented) {
    // A prevented exit clears the flag, so a later request is asked about afresh.
    exiting = false;
    return;
  }
  save_all_window_states();
  // display_lost may have sent Exit already; the loop is stopped in either case.
  if (!exit_event_sent.exchange(true)) {
    RunEvent ev{RunEventKind::Exit, code};
    if (run_event_handler) run_event_handler(h, ev);
  }
  backend->stop_loop(code);
}

void AppCore::display_lost(int code) {
  // No ExitRequested (the exit cannot be prevented) and no window-state save (the geometry would
  // have to be asked of the display); only what the program must do before the process ends.
  exiting = true;
  // Setting `exiting` above turns later request_exit calls into no-ops; this flag covers the case
  // where a normal exit had already sent its Exit event.
  if (exit_event_sent.exchange(true)) return;
  AppHandle h = handle();
  RunEvent ev{RunEventKind::Exit, code};
  ev.display_lost = true;
  if (run_event_handler) run_event_handler(h, ev);
}

void AppCore::reopen(bool has_visible_windows) {
  AppHandle h = handle();
  RunEvent ev{RunEventKind::Reopen};
  ev.has_visible_windows = has_visible_windows;
  if (run_event_handler) run_event_handler(h, ev);
}

// The handler is copied out under the lock and called after it, because it may add a tray, which
// locks the same mutex and can replace this very entry. An unknown tray is ignored.
void AppCore::menu_event(const std::string& tray_id, const std::string& item_id) {
  std::function<void(AppHandle&, const MenuEvent&)> handler;
  {
    std::lock_guard lock(mutex);
    auto it = tray_handlers.find(tray_id);
    if (it != tray_handlers.end()) handler = it->second;
  }
  AppHandle h = handle();
  if (handler) handler(h, MenuEvent{item_id});
}

void AppCore::shortcut_event(const Shortcut& shortcut, ShortcutState state) {
  if (!global_shortcut || !global_shortcut->handler) return;
  AppHandle h = handle();
  global_shortcut->handler(h, shortcut, state);
}

void AppCore::notification_activated() {
  if (!notification || !notification->on_activated) return;
  AppHandle h = handle();
  notification->on_activated(h);
}

// Runs one command from a page on the main thread. It answers through the responder, with a
// rejection when the window is gone, the command is refused or unknown, or the loop no longer
// takes work.
void AppCore::invoke(const std::string& label, std::string command, CommandCall::Body body, Origin origin,
                     std::shared_ptr<Responder> responder) {
  // Keeps the core alive until the posted task has run or been destroyed.
  auto self = shared_from_this();
  auto task = [self, label, command = std::move(command), body = std::move(body), origin = std::move(origin),
               responder]() mutable {
    // Looked up when the task runs, not when the call arrived, so a window closed in between gives
    // a rejection.
    std::shared_ptr<Window> w;
    {
      std::lock_guard lock(self->mutex);
      auto it = self->windows.find(label);
      if (it != self->windows.end()) w = it->second;
    }
    if (!w) {
      responder->reject(Json("window not found: " + label));
      return;
    }
    // Kept as a copy because `command` is moved into the call, and the checks and error texts
    // below still need it.
    std::string name = command;
    CommandCall call(std::move(command), std::move(body), w, std::make_shared<AppHandle>(self), origin, responder);
    // Handlers read and write text that came from the page: whatever one of them throws ends that
    // call with a rejection, never the process.
    try {
      // True only for a prefix: "plugin:window|is_visible" matches at 0, while "my_plugin:x" does
      // not match. Prefixed names go to the framework and do not reach the program's own handler.
      if (name.rfind("plugin:", 0) == 0) {
        const auto& grant = self->ctx->permissions;
        // Without a permission grant every framework command is refused.
        if (!grant || !grant->admits(name, label, origin)) {
          responder->reject(Json(PermissionGrant::refusal_text(name, label, origin)));
          return;
        }
        if (!detail::run_framework_command(*self, w, call))
          responder->reject(Json("Command " + name + " not found"));
        return;
      }
      bool taken = self->invoke_handler && self->invoke_handler(std::move(call));
      if (!taken) responder->reject(Json("Command " + name + " not found"));
    } catch (const std::exception& e) {
      responder->reject(Json("command " + name + " failed: " + e.what()));
    }
  };
  if (backend->on_main_thread()) {
    task();
  } else if (!backend->post(std::move(task))) {
    // The task captured the responder by copy, so it is still usable here after the task was moved
    // away.
    responder->reject(Json("the event loop is not running"));
  }
}

// Called on the channel's listener thread for a later launch of the program.
void AppCore::second_instance(SecondLaunch launch) {
  auto self = shared_from_this();
  auto deliver = [self](std::vector<std::string> argv, std::string cwd) {
    if (!self->single_instance || !self->single_instance->on_second_instance) return;
    // The program's handler runs on a worker thread, so it may block or wait for the main thread
    // without stalling the event loop or the listener.
    detail::shared_runtime().spawn([self, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
      AppHandle h(self);
      self->single_instance->on_second_instance(h, std::move(argv), std::move(cwd));
    });
  };
  // With no activation to pass on, the launch needs no stop on the main thread first.
  if (launch.activation.empty()) {
    deliver(std::move(launch.argv), std::move(launch.cwd));
    return;
  }
  // The backend holds the launch's activation before the program's handler can present a window
  // for it; a closure that never runs means the loop has ended and nothing is presented anyway.
  (void)backend->post([self, deliver, launch = std::move(launch)]() mutable {
    self->backend->launch_activation(launch.activation);
    deliver(std::move(launch.argv), std::move(launch.cwd));
  });
}

std::optional<std::vector<uint8_t>> AppCore::asset(const std::string& path) { return ctx->assets.get(path); }

// ----------------------------------------------------------------------------------- AppHandle

void* AppHandle::state_by_type(std::type_index type) const {
  // The pointer stays owned by the core; null means no state of that type was registered.
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

const Context& AppHandle::context() const { return *core_->ctx; }
const Config& AppHandle::config() const { return core_->ctx->config; }
const PackageInfo& AppHandle::package_info() const { return core_->ctx->package; }

std::shared_ptr<Window> AppHandle::window(const std::string& label) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

// A snapshot in label order; windows opened or closed afterwards do not change it.
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [k, w] : core_->windows) out.push_back(w);
  return out;
}

// Does not wait: success means the closure was queued, not that it has run. run_sync is the
// waiting counterpart.
Status AppHandle::post(std::function<void()> fn) const {
  if (!core_->backend->post(std::move(fn))) return make_error("the event loop is not running");
  return {};
}

Status AppHandle::run_sync(std::function<void()> fn) const { return detail::run_on_main(core_.get(), std::move(fn)); }

bool AppHandle::on_main_thread() const { return core_->backend->on_main_thread(); }

// On the main thread the whole exit sequence runs before this returns; from other threads it is
// queued and this returns at once.
void AppHandle::exit(int code) const {
  auto core = core_;
  if (core->backend->on_main_thread()) {
    core->request_exit(code);
  } else {
    core->backend->post([core, code] { core->request_exit(code); });
  }
}

void AppHandle::restart() const {
  // Set before exit(), which may run the exit sequence directly; App::run reads the flag once the
  // loop has returned.
  core_->restart_after_exit = true;
  exit(0);
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const { return core_->backend->resource_dir(); }

void AppHandle::spawn(std::function<void()> task) const { detail::shared_runtime().spawn(std::move(task)); }

// Creates the tray on the main thread and waits, which is why `create` may capture the locals by
// reference. Both of its paths fill `out`, and a failure to run it returns before `out` is read.
Result<TrayItemPtr> AppHandle::add_tray(TraySpec spec) const {
  if (spec.id.empty()) return invalid_argument("a menu-bar item needs an identifier");
  std::optional<Result<TrayItemPtr>> out;
  auto core = core_;
  auto create = [&] {
    std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>> items;
    auto impl = core->backend->create_tray(spec, &items);
    if (!impl) {
      out.emplace(std::move(impl).error_info());
      return;
    }
    // The backend lists the native counterpart of each menu item; attaching them ties the
    // program's item objects to the menu just created.
    for (auto& [item, item_impl] : items) item->attach(core, item_impl);
    auto tray = std::make_shared<TrayItem>(core, spec.id, *impl, spec.tooltip);
    std::lock_guard lock(core->mutex);
    // Adding a tray under an id already in use replaces its entry, its handler and its item list.
    core->trays[spec.id] = tray;
    core->tray_handlers[spec.id] = spec.on_menu_event;
    auto& menu = core->tray_menus[spec.id];
    menu.clear();
    // Entries that carry no item are passed over; the rest are held here so that they live as long
    // as the tray's record.
    for (const MenuEntry& entry : spec.menu.entries)
      if (entry.item) menu.push_back(entry.item);
    out.emplace(tray);
  };
  FW_TRY(detail::run_on_main(core.get(), create));
  return std::move(*out);
}

TrayItemPtr AppHandle::tray_by_id(const std::string& id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->trays.find(id);
  return it == core_->trays.end() ? nullptr : it->second;
}

Status AppHandle::add_updater_plugin() const {
  const auto& plugins = core_->ctx->config.plugins;
  auto it = plugins.find("updater");
  if (it == plugins.end()) return not_found("missing configuration of the updater plugin");
  // Parsed before the lock is taken; bad settings return their error and leave any earlier ones in
  // place.
  UpdaterSettings settings = FW_TRY(UpdaterSettings::from_json(it->second));
  std::lock_guard lock(core_->mutex);
  core_->updater = std::move(settings);
  return {};
}

Result<Notifications> AppHandle::notifications() const {
  if (!core_->notification) return unavailable("the notification plugin is not registered");
  Notifications n;
  // A plain pointer that does not keep the core alive, so the returned object must not outlive the
  // application. GlobalShortcuts below works the same way.
  n.core_ = core_.get();
  return n;
}

Result<GlobalShortcuts> AppHandle::global_shortcuts() const {
  if (!core_->global_shortcut) return unavailable("the global-shortcut plugin is not registered");
  GlobalShortcuts g;
  g.core_ = core_.get();
  return g;
}

Result<UpdaterBuilder> AppHandle::updater_builder() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->updater) return unavailable("the updater plugin is not registered");
  UpdaterBuilder b;
  // The builder gets its own copy, so registering the updater again later does not alter it.
  b.settings_ = *core_->updater;
  b.current_ = core_->ctx->package.version;
  return b;
}

// ----------------------------------------------------------------------------------------- App

namespace {

// Linux lists the arguments there, each ended by a NUL byte. For "app\0--x\0" (8 bytes) the NULs
// are found at 3 and 7, start moves to 4 and then 8, and the result is "app" and "--x". Empty
// arguments are kept; an unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace

int App::run(std::function<void(AppHandle&, const RunEvent&)> on_run_event) {
  // Stored before the loop starts, so that Ready already reaches it.
  core_->run_event_handler = std::move(on_run_event);
  if (core_->single_instance && core_->backend->os_single_instance()) {
    SecondLaunch self_launch;
    self_launch.argv = own_command_line();
    std::error_code ec;
    // The error-code form does not throw for a missing directory; the launch then carries an empty
    // one.
    self_launch.cwd = std::filesystem::current_path(ec).string();
    // Handed to the running instance, which presents its window with them.
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) self_launch.activation.startup_id = id;
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) self_launch.activation.activation_token = token;
    // The core will own the channel that holds this callback, so a strong reference would form a
    // cycle. A launch arriving after the core is gone is dropped.
    std::weak_ptr<AppCore> weak = core_;
    auto acquired = detail::SingleInstanceChannel::acquire(
        core_->ctx->config.identifier, self_launch, [weak](SecondLaunch launch) {
          if (auto core = weak.lock()) core->second_instance(std::move(launch));
        });
    // Failing to set up the channel is not fatal: the program runs on without single-instance
    // handling.
    if (!acquired) {
      std::fprintf(stderr, "[fw] single instance unavailable: %s\n", acquired.error().c_str());
    } else {
      switch (acquired->role) {
        case detail::SingleInstanceChannel::Role::HandedOver:
          // The running instance has taken the launch, so this process ends without entering the
          // loop, and the run handler sees no event.
          return 0;
        case detail::SingleInstanceChannel::Role::Unreachable:
          // A second instance beside a live one would mean two windows and two servers.
          std::fprintf(stderr,
                       "[fw] another instance of %s is running but did not take this launch (%s); not starting "
                       "a second one\n",
                       core_->ctx->config.identifier.c_str(), acquired->reason.c_str());
          return 1;
        case detail::SingleInstanceChannel::Role::Primary:
          // The core keeps the channel for as long as the loop runs, so later launches reach
          // second_instance.
          core_->instance_channel = std::move(acquired->channel);
          break;
      }
    }
  }
  int code = core_->backend->run_loop(*core_);
  // Released before a restart, so the program starting again does not meet a channel still held by
  // this process.
  core_->instance_channel.reset();
  if (core_->restart_after_exit) core_->backend->exec_restart();
  return code;
}

// ------------------------------------------------------------------------------------- Builder

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::backend(std::shared_ptr<Backend> b) {
  core_->backend = std::move(b);
  return *this;
}
Builder& Builder::plugin(SingleInstancePlugin p) {
  core_->single_instance = std::move(p);
  return *this;
}
Builder& Builder::plugin(WindowStatePlugin p) {
  core_->window_state = std::move(p);
  return *this;
}
Builder& Builder::plugin(NotificationPlugin p) {
  core_->notification = std::move(p);
  return *this;
}
Builder& Builder::plugin(GlobalShortcutPlugin p) {
  core_->global_shortcut = std::move(p);
  return *this;
}

void Builder::add_state(std::type_index type, const char* name, std::shared_ptr<void> object) {
  if (core_->states.count(type)) {
    // The chained calls cannot return an error, so the first duplicate is remembered for build()
    // to report. The object registered first stays and the new one is dropped.
    if (!error_) error_ = std::string("state for type '") + name + "' is already managed";
    return;
  }
  core_->states[type] = std::move(object);
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<Status(AppHandle&)> hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(Window&, const WindowEvent&)> handler) {
  core_->window_event_handler = std::move(handler);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (error_) return make_error(*error_);
  if (context.config.windows.empty() && context.config.identifier.empty())
    return make_error("the application context has no identifier");
  core_->ctx = std::move(context);
  if (!core_->backend) return make_error("no desktop backend was given");
  // The App shares the builder's core rather than copying it.
  return App(core_);
}

}  // namespace fw
