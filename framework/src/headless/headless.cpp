/*
 * Implements the window, tray, notification and shortcut backend as plain in-memory records, so an
 * application can run without a display and its effects can be read back. One thread sits in
 * run_loop and executes queued closures; other threads hand it work through post, or through
 * on_main when they need to wait for it. The backend's mutex guards the records and the queue, and
 * calls into the host are made with it released. Window, tray and menu objects share their record
 * with the backend's maps, so a change through either side shows in the other. Harness runs an
 * application on a thread of its own and ends it with an exit request.
 */
#include "framework/headless.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/app_core.hpp"
#include "core/thread_check.hpp"

namespace fw::headless {

// Owned jointly by the window object and the backend's map, so the record can still be read after
// the application has let its window go.
struct HeadlessBackend::WindowState {
  WindowRecord rec;
};

// Shared by the tray object, its menu items and the backend's map; a text changed through an item
// therefore shows up in the record that tray() returns.
struct HeadlessBackend::TrayState {
  TrayRecord rec;
};

// Holds a plain pointer to the backend, which must outlive the window. The methods expect the main
// thread, yet still lock, because other threads read the same record through window().
class HeadlessBackend::HWindow : public WindowImpl {
 public:
  HWindow(HeadlessBackend* b, std::shared_ptr<WindowState> s) : b_(b), s_(std::move(s)) {}

  Status show() override { return set([](WindowRecord& r) { r.visible = true; }); }
  Status hide() override {
    return set([](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
  }
  Status unminimize() override { return set([](WindowRecord& r) { r.minimized = false; }); }
  Status set_focus() override {
    // Like a window manager: only a shown, unminimized window takes the focus; a later launch's
    // activation goes with the first presentation after it.
    return set([this](WindowRecord& r) {
      if (!r.visible || r.minimized) return;
      r.focused = true;
      // The exchange empties pending_launch_ as it reads it, so one activation marks one window. A
      // hidden or minimized window has already returned above and leaves the activation for a
      // later call.
      if (b_->pending_launch_) r.presented_for_launch = *std::exchange(b_->pending_launch_, std::nullopt);
    });
  }
  Result<bool> is_visible() override { return query([](const WindowRecord& r) { return r.visible; }); }
  Result<bool> is_focused() override { return query([](const WindowRecord& r) { return r.focused; }); }
  Result<bool> is_minimized() override { return query([](const WindowRecord& r) { return r.minimized; }); }
  Result<bool> is_maximized() override { return query([](const WindowRecord& r) { return r.maximized; }); }
  Status set_maximized(bool m) override {
    return set([m](WindowRecord& r) { r.maximized = m; });
  }
  // Only reports the request and leaves the record as it is; the window goes away when destroy is
  // called.
  Status close() override {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::string label;
    {
      // The label is copied in a scope of its own so that the lock is released before the host is
      // called: its handler may well call destroy or hide, which take the same mutex.
      std::lock_guard lock(b_->mutex_);
      label = s_->rec.label;
    }
    if (b_->host_) b_->host_->window_event(label, WindowEvent{WindowEventKind::CloseRequested});
    return {};
  }
  // The record stays in the map, marked destroyed. From then on set refuses every change, so a
  // second destroy returns an error too.
  Status destroy() override {
    return set([](WindowRecord& r) {
      r.destroyed = true;
      r.exists = false;
      r.visible = false;
      r.focused = false;
    });
  }
  // Scripts are not run, only kept in call order until clear_records empties the list.
  Status eval(const std::string& script) override {
    return set([&script](WindowRecord& r) { r.scripts.push_back(script); });
  }
  Status navigate(const std::string& url) override {
    return set([&url](WindowRecord& r) { r.url = url; });
  }
  // Reads the record directly instead of through query, so it still answers after destroy and is
  // not touched by an injected query failure. title and geometry do the same.
  Result<std::string> url() override {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::lock_guard lock(b_->mutex_);
    return s_->rec.url;
  }
  Result<std::string> title() override {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::lock_guard lock(b_->mutex_);
    return s_->rec.title;
  }
  Status set_title(const std::string& t) override {
    return set([&t](WindowRecord& r) { r.title = t; });
  }
  Status toggle_devtools() override { return {}; }
  Result<Geometry> geometry() override {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::lock_guard lock(b_->mutex_);
    Geometry g = s_->rec.geometry;
    // set_maximized changes only the record's own flag, not the one inside its geometry, so both
    // flags are copied over the stored geometry before it is returned.
    g.maximized = s_->rec.maximized;
    g.fullscreen = s_->rec.fullscreen;
    return g;
  }
  Status set_geometry(const Geometry& g) override {
    return set([&g](WindowRecord& r) {
      r.geometry = g;
      r.maximized = g.maximized;
      r.fullscreen = g.fullscreen;
    });
  }
  std::vector<MonitorArea> monitors() override { return {MonitorArea{0, 0, 1920, 1080}}; }

 private:
  // Every change to the record goes through here, apart from the backend's own simulation calls.
  // The callback runs with the mutex held: it may touch backend fields directly, as set_focus
  // does, but must not call a backend method that locks.
  template <class F>
  Status set(F f) {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::lock_guard lock(b_->mutex_);
    if (s_->rec.destroyed) return make_error("the window has been destroyed");
    f(s_->rec);
    return {};
  }
  template <class F>
  Result<bool> query(F f) {
    FW_DCHECK_MAIN_THREAD(*b_);
    std::lock_guard lock(b_->mutex_);
    // The injected failure is tested first, so it also replaces the error a destroyed window would
    // give.
    if (b_->query_failure_) return make_error(*b_->query_failure_);
    if (s_->rec.destroyed) return make_error("the window has been destroyed");
    return f(s_->rec);
  }
  HeadlessBackend* b_;
  std::shared_ptr<WindowState> s_;
};

// Refers to its entry by position rather than by pointer, because the menu vector may reallocate
// while create_tray is still adding entries.
class HeadlessBackend::HMenuItem : public MenuItemImpl {
 public:
  HMenuItem(HeadlessBackend* b, std::shared_ptr<TrayState> s, size_t index) : b_(b), s_(std::move(s)), i_(index) {}
  Status set_text(const std::string& text) override {
    std::lock_guard lock(b_->mutex_);
    s_->rec.menu[i_].text = text;
    return {};
  }
  Status set_enabled(bool enabled) override {
    std::lock_guard lock(b_->mutex_);
    s_->rec.menu[i_].enabled = enabled;
    return {};
  }

 private:
  HeadlessBackend* b_;
  std::shared_ptr<TrayState> s_;
  size_t i_;
};

class HeadlessBackend::HTray : public TrayImpl {
 public:
  HTray(HeadlessBackend* b, std::shared_ptr<TrayState> s) : b_(b), s_(std::move(s)) {}
  Status set_tooltip(const std::string& tooltip) override {
    std::lock_guard lock(b_->mutex_);
    s_->rec.tooltip = tooltip;
    return {};
  }

 private:
  HeadlessBackend* b_;
  std::shared_ptr<TrayState> s_;
};

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

int HeadlessBackend::run_loop(BackendHost& host) {
  {
    std::lock_guard lock(mutex_);
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    // Queued under the same lock that sets running_, so no closure posted by another thread can
    // get ahead of loop_ready. ready_ is set only once loop_ready has returned, and wait_ready
    // waits for that.
    queue_.push_front([this] {
      host_->loop_ready();
      std::lock_guard lock(mutex_);
      ready_ = true;
      cv_.notify_all();
    });
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quitting wins over pending work: closures still queued when stop_loop is called are not
      // run.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a task can post more work, change windows or call stop_loop.
    task();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // The queue is swapped out so that the closures are destroyed after the lock is released;
    // their captured objects may run code of their own on destruction.
    dropped.swap(queue_);
  }
  dropped.clear();  // closures that never ran are destroyed, breaking their waiters' promises
  std::lock_guard lock(mutex_);
  // Set last, after the leftovers are gone, so wait_stopped does not report the end while closures
  // are still being destroyed.
  stopped_ = true;
  cv_.notify_all();
  return exit_code_;
}

void HeadlessBackend::stop_loop(int code) {
  std::lock_guard lock(mutex_);
  quit_ = true;
  exit_code_ = code;
  cv_.notify_all();
}

// Refuses work before run_loop has started and once a stop was requested. True means queued, not
// executed: a stop that comes first still discards the closure.
bool HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!running_ || quit_) return false;
  queue_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // main_thread_ has a meaning only while the loop runs, so this is false before and after it,
  // even on the thread that called run_loop.
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool HeadlessBackend::loop_running() const {
  std::lock_guard lock(mutex_);
  return running_ && !quit_;
}

Result<std::shared_ptr<WindowImpl>> HeadlessBackend::create_window(const WindowCreateRequest& req) {
  auto s = std::make_shared<WindowState>();
  WindowRecord& r = s->rec;
  r.label = req.config.label;
  r.exists = true;
  r.url = req.config.url;
  r.title = req.config.title;
  r.geometry.width = static_cast<int>(req.config.width);
  r.geometry.height = static_cast<int>(req.config.height);
  if (req.config.center) {
    // The simulated monitor is 1920 by 1080. An 800 by 600 window lands at x 560, y 240; one wider
    // than the monitor gets a negative x.
    r.geometry.x = (1920 - r.geometry.width) / 2;
    r.geometry.y = (1080 - r.geometry.height) / 2;
  }
  r.visible = req.config.visible;
  r.focused = req.config.visible && req.config.focus;
  r.maximized = req.config.maximized;
  r.fullscreen = req.config.fullscreen;
  // A restored geometry overrides the size, position and both state flags taken from the
  // configuration above, including the centring.
  if (req.restored) {
    bool position_usable = true;
    Geometry g = detail::fit_to_monitors(*req.restored, {MonitorArea{0, 0, 1920, 1080}}, &position_usable);
    r.geometry.width = g.width;
    r.geometry.height = g.height;
    // When the saved position cannot be used, the fitted size is kept and the window is centred
    // instead.
    if (position_usable) {
      r.geometry.x = g.x;
      r.geometry.y = g.y;
    } else {
      r.geometry.x = (1920 - g.width) / 2;
      r.geometry.y = (1080 - g.height) / 2;
    }
    r.maximized = g.maximized;
    r.fullscreen = g.fullscreen;
  }
  std::lock_guard lock(mutex_);
  // A label used again replaces the earlier record in the map; an older window object keeps its
  // own record, which window() no longer returns.
  windows_[r.label] = s;
  return std::shared_ptr<WindowImpl>(std::make_shared<HWindow>(this, s));
}

Result<std::shared_ptr<TrayImpl>> HeadlessBackend::create_tray(
    const TraySpec& spec, std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) {
  std::lock_guard lock(mutex_);
  // Checked before anything is built, so a failed call leaves neither a tray record nor entries in
  // items.
  if (tray_failure_) return make_error(*tray_failure_);
  auto s = std::make_shared<TrayState>();
  TrayRecord& r = s->rec;
  r.exists = true;
  r.id = spec.id;
  r.tooltip = spec.tooltip;
  r.title = spec.title;
  r.has_icon = spec.icon.has_value();
  if (spec.icon) {
    r.icon_width = spec.icon->width;
    r.icon_height = spec.icon->height;
  }
  r.icon_is_template = spec.icon_is_template;
  if (spec.themed_icon) {
    r.themed_icon_name = spec.themed_icon->name;
    r.themed_icon_svg_size = spec.themed_icon->svg.size();
  }
  r.menu_on_left_click = spec.menu_on_left_click;
  for (const MenuEntry& e : spec.menu.entries) {
    TrayMenuRecord m;
    // An entry without an item is recorded as a separator, whatever its kind says. Separators get
    // no pair in items, but they do take a place in the menu.
    if (e.kind == MenuEntry::Kind::Separator || !e.item) {
      m.separator = true;
      r.menu.push_back(m);
      continue;
    }
    m.id = e.item->id();
    m.text = e.item->text();
    m.enabled = e.item->enabled();
    m.accelerator = e.item->accelerator();
    r.menu.push_back(m);
    // The index is that of the entry just added, separators counted: for Open, separator, Quit the
    // two items get 0 and 2.
    items->emplace_back(e.item, std::make_shared<HMenuItem>(this, s, r.menu.size() - 1));
  }
  trays_[spec.id] = s;
  return std::shared_ptr<TrayImpl>(std::make_shared<HTray>(this, s));
}

Status HeadlessBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // A notification refused by the injected failure is not recorded; grab_shortcut treats its own
  // failure the same way.
  if (notify_failure_) return make_error(*notify_failure_);
  notifications_.push_back({title, body});
  return {};
}

Status HeadlessBackend::grab_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (grab_failure_) return make_error(*grab_failure_);
  grabbed_.push_back(shortcut);
  return {};
}

Status HeadlessBackend::ungrab_all_shortcuts() {
  std::lock_guard lock(mutex_);
  grabbed_.clear();
  return {};
}

std::optional<std::filesystem::path> HeadlessBackend::state_dir(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  if (!state_dir_) return std::nullopt;
  return *state_dir_ / identifier;
}

std::optional<std::filesystem::path> HeadlessBackend::resource_dir() const {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

// Nothing is restarted; the request is only remembered for restart_requested.
void HeadlessBackend::exec_restart() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
}

bool HeadlessBackend::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waking on stopped_ as well spares the caller the full limit when the loop ends early. The
  // final test of ready_ then tells the two cases apart.
  return cv_.wait_for(lock, limit, [this] { return ready_ || stopped_; }) && ready_;
}

bool HeadlessBackend::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return stopped_; });
}

WindowRecord HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // An unknown label yields a fresh record carrying just that label. Callers receive a copy, so
  // later changes need another call.
  if (it == windows_.end()) return WindowRecord{label};
  return it->second->rec;
}

TrayRecord HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return TrayRecord{};
  return it->second->rec;
}

// Clears only what piles up, scripts and notifications. Windows, trays, grabbed shortcuts and
// injected failures stay.
void HeadlessBackend::clear_records() {
  std::lock_guard lock(mutex_);
  for (auto& [label, window] : windows_) window->rec.scripts.clear();
  notifications_.clear();
}

std::vector<NotificationRecord> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<Shortcut> HeadlessBackend::grabbed_shortcuts() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

bool HeadlessBackend::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

void HeadlessBackend::set_notification_failure(std::optional<std::string> e) {
  std::lock_guard lock(mutex_);
  notify_failure_ = std::move(e);
}
void HeadlessBackend::set_grab_failure(std::optional<std::string> e) {
  std::lock_guard lock(mutex_);
  grab_failure_ = std::move(e);
}
void HeadlessBackend::set_tray_failure(std::optional<std::string> e) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(e);
}
void HeadlessBackend::set_window_query_failure(std::optional<std::string> e) {
  std::lock_guard lock(mutex_);
  query_failure_ = std::move(e);
}
void HeadlessBackend::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}
void HeadlessBackend::set_state_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  state_dir_ = std::move(dir);
}

// Changes the record silently, without telling the host, unlike simulate_focus. An empty optional
// leaves its flag alone, and an unknown label is ignored.
void HeadlessBackend::set_window_flags(const std::string& label, std::optional<bool> visible,
                                       std::optional<bool> focused, std::optional<bool> minimized) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  WindowRecord& r = it->second->rec;
  if (visible) r.visible = *visible;
  if (focused) r.focused = *focused;
  if (minimized) r.minimized = *minimized;
}

// Blocks the caller until fn has run on the loop thread, or returns at once without running it
// when post refuses. It must not be called from the loop thread, which would then wait for a task
// only it can run.
void HeadlessBackend::on_main(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (!post([fn = std::move(fn), done] {
        fn();
        done->set_value();
      }))
    return;
  try {
    fut.get();
  } catch (const std::future_error&) {
  }
}

void HeadlessBackend::simulate_close_request(const std::string& label) {
  on_main([this, label] { host_->window_event(label, WindowEvent{WindowEventKind::CloseRequested}); });
}

void HeadlessBackend::simulate_focus(const std::string& label, bool focused) {
  on_main([this, label, focused] {
    {
      // The record changes before the event goes out, so a handler that asks is_focused sees the
      // new value. Other windows keep their flag, and an unknown label still produces the event.
      std::lock_guard lock(mutex_);
      if (auto it = windows_.find(label); it != windows_.end()) it->second->rec.focused = focused;
    }
    WindowEvent e{WindowEventKind::Focused};
    e.focused = focused;
    host_->window_event(label, e);
  });
}

void HeadlessBackend::simulate_reopen(bool has_visible_windows) {
  on_main([this, has_visible_windows] { host_->reopen(has_visible_windows); });
}

void HeadlessBackend::simulate_shortcut(const Shortcut& shortcut, ShortcutState state) {
  on_main([this, shortcut, state] { host_->shortcut_event(shortcut, state); });
}

void HeadlessBackend::simulate_menu_choice(const std::string& tray_id, const std::string& item_id) {
  on_main([this, tray_id, item_id] { host_->menu_event(tray_id, item_id); });
}

void HeadlessBackend::simulate_notification_click() {
  on_main([this] { host_->notification_activated(); });
}

// Calls the host directly on the caller's thread instead of through on_main. Before run_loop has
// set a host the launch is dropped.
void HeadlessBackend::simulate_second_launch(std::vector<std::string> argv, std::string cwd,
                                             LaunchActivation activation) {
  BackendHost* host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (host) host->second_instance(SecondLaunch{std::move(argv), std::move(cwd), std::move(activation)});
}

// Kept until the next successful set_focus on a visible window takes it; a newer activation
// overwrites one still waiting.
void HeadlessBackend::launch_activation(const LaunchActivation& activation) {
  std::lock_guard lock(mutex_);
  pending_launch_ = activation;
}

void HeadlessBackend::simulate_exit_request(int code) {
  on_main([this, code] { host_->request_exit(code); });
}

void HeadlessBackend::simulate_display_lost(int code) {
  on_main([this, code] {
    host_->display_lost(code);
    // The backend stops the loop itself after telling the host, so the loop ends whatever the host
    // does with the news.
    stop_loop(code);
  });
}

std::future<InvokeResult> HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                                  CommandCall::Body body, Origin origin) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto fut = promise->get_future();
  // The responder shares ownership of the promise, so the answer may arrive after invoke has
  // returned.
  auto responder = std::make_shared<Responder>([promise](Answer answer) {
    // A bytes answer counts as ok as well: Resolved gives ok without bytes, Bytes gives both,
    // Rejected gives neither.
    promise->set_value(
        InvokeResult{answer.kind != Answer::Kind::Rejected, std::move(answer.body), answer.kind == Answer::Kind::Bytes});
  });
  BackendHost* host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  // Before run_loop has set a host, the call is answered with a rejection, so the caller handles
  // it like any other refused command.
  if (!host) {
    responder->reject(Json("the application is not running"));
    return fut;
  }
  host->invoke(label, command, std::move(body), std::move(origin), responder);
  return fut;
}

// ----------------------------------------------------------------------------------- Harness

Harness::Harness(App app, std::shared_ptr<HeadlessBackend> backend,
                 std::function<void(AppHandle&, const RunEvent&)> on_run_event)
    : app_(std::move(app)), backend_(std::move(backend)) {
  // The loop runs on this new thread, which run_loop then records as the main thread, leaving the
  // creator free to make blocking simulate calls.
  thread_ = std::thread([this, on_run_event = std::move(on_run_event)]() mutable {
    int code = app_.run(std::move(on_run_event));
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  });
  if (!backend_->wait_ready(std::chrono::seconds(20))) {
    std::fprintf(stderr, "headless harness: the application did not become ready\n");
    std::abort();
  }
}

Harness::~Harness() { stop(0); }

// Can be called repeatedly: once the thread is joined, later calls just return the stored code. If
// the application already ended with 3, stop(0) sends no request and returns 3.
int Harness::stop(int code) {
  if (thread_.joinable()) {
    if (backend_->loop_running()) backend_->simulate_exit_request(code);
    // Waits with a limit first because join has none; a stuck loop ends in a message and an abort
    // instead of a silent hang.
    if (!backend_->wait_stopped(std::chrono::seconds(30))) {
      std::fprintf(stderr, "headless harness: the event loop did not end\n");
      std::abort();
    }
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(code);
}

// Empty until the application's run has returned.
std::optional<int> Harness::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace fw::headless
