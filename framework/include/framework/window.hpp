// Windows and their events.
//
// Window methods may be called from any thread: each operation is carried out on the main thread
// (directly when already there, otherwise the caller waits for it), except eval(), which only hands
// the script over and never waits. Failures come back as results; nothing is thrown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace fw {

class AppCore;

struct Geometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
};

struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// What a backend implements for one window. Every method runs on the main thread (a debug build
// stops the program at a call from any other).
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Status set_maximized(bool maximized) = 0;
  virtual Status close() = 0;  // asks to close: goes through the close-request event
  virtual Status destroy() = 0;  // closes without asking
  virtual Status eval(const std::string& script) = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Result<std::string> url() = 0;
  virtual Result<std::string> title() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status toggle_devtools() = 0;
  virtual Result<Geometry> geometry() = 0;
  virtual Status set_geometry(const Geometry& geometry) = 0;
  // Work areas of the connected monitors, for checking that a remembered position is visible.
  virtual std::vector<MonitorArea> monitors() = 0;
};

class Window {
 public:
  Window(std::weak_ptr<AppCore> core, std::string label, std::shared_ptr<WindowImpl> impl);
  const std::string& label() const { return label_; }

  Status show();
  Status hide();
  Status unminimize();
  Status set_focus();
  Result<bool> is_visible();
  Result<bool> is_focused();
  Result<bool> is_minimized();
  Result<bool> is_maximized();
  Status set_maximized(bool maximized);
  Status close();
  Status destroy();
  Status navigate(const std::string& url);
  Result<std::string> url();
  Result<std::string> title();
  Status toggle_devtools();
  Result<Geometry> geometry();
  Status set_geometry(const Geometry& geometry);
  // Hands the script to the webview for evaluation on the main thread; never waits for it. An
  // error means only that it could not be handed over (the event loop has ended).
  Status eval(std::string script);

  std::shared_ptr<WindowImpl> impl() const { return impl_; }
  // The application the window belongs to (for AppHandle); null once the application is gone.
  std::shared_ptr<AppCore> core() const { return core_.lock(); }

 private:
  template <class R>
  R on_main(std::function<R(WindowImpl&)> op);

  std::weak_ptr<AppCore> core_;
  std::string label_;
  std::shared_ptr<WindowImpl> impl_;
};

using WindowPtr = std::shared_ptr<Window>;

enum class WindowEventKind {
  CloseRequested,
  Focused,  // `focused` says whether focus was gained or lost
  Resized,
  Moved,
  Destroyed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;
  // For CloseRequested: set to true to keep the window open.
  std::shared_ptr<bool> close_prevented = std::make_shared<bool>(false);
  void prevent_close() const { *close_prevented = true; }
};

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> exit_code{};     // ExitRequested, Exit: the code the process ends with
  bool has_visible_windows = false;   // Reopen
  // Exit: the connection to the display broke. The process ends as soon as the handler returns;
  // windows, menus and the tray can no longer be used, and no ExitRequested came before.
  bool display_lost = false;
  std::shared_ptr<bool> exit_prevented = std::make_shared<bool>(false);
  void prevent_exit() const { *exit_prevented = true; }
};

}  // namespace fw
