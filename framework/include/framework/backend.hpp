// The interface between the backend-independent framework core and a platform backend (GTK, or
// the in-memory headless backend of the tests). Program code never includes this header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/command.hpp"
#include "framework/context.hpp"
#include "framework/plugins.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace fw {

// How the desktop asked for a launch to be shown: a window presented on behalf of the launch
// carries it, so the window manager's focus-stealing prevention weighs the user's own action, and
// the launcher's busy feedback for that launch ends.
struct LaunchActivation {
  std::string startup_id;        // X11 startup notification (DESKTOP_STARTUP_ID), may end "_TIME<n>"
  std::string activation_token;  // Wayland xdg-activation (XDG_ACTIVATION_TOKEN)
  bool empty() const { return startup_id.empty() && activation_token.empty(); }
};

// What a later launch of the application hands to the running instance.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
  LaunchActivation activation;
};

// What the core offers a backend. Every method is called on the main thread unless noted.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is running: create windows, run the setup hook, emit Ready.
  virtual void loop_ready() = 0;
  virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
  // The backend's loop was asked to end (a signal, the last window closed): runs the exit path
  // (ExitRequested, then Exit) and then stops the loop with the code.
  virtual void request_exit(int code) = 0;
  // The connection to the display broke (the display server ended, the session was logged out).
  // Runs what the exit path owes the program (its Exit event, unless that has already run) without
  // asking anything of the display, then returns; the backend then ends the process with the code
  // at once, since the toolkit cannot go on. Called on the main thread, possibly from inside a
  // toolkit call.
  virtual void display_lost(int code) = 0;
  virtual void reopen(bool has_visible_windows) = 0;
  virtual void menu_event(const std::string& tray_id, const std::string& item_id) = 0;
  virtual void shortcut_event(const Shortcut& shortcut, ShortcutState state) = 0;
  // The user clicked a notification of this application.
  virtual void notification_activated() = 0;
  // A command call from a page of window `label`; the origin is the engine's, never the page's
  // claim. The core checks permissions, routes it and answers through the responder. Any thread.
  virtual void invoke(const std::string& label, std::string command, CommandCall::Body body,
                      Origin origin, std::shared_ptr<Responder> responder) = 0;
  // A second launch reached this instance (any thread).
  virtual void second_instance(SecondLaunch launch) = 0;
  // Asset lookup for the local scheme ("/index.html"); nothing when there is no such asset.
  virtual std::optional<std::vector<uint8_t>> asset(const std::string& path) = 0;
  virtual const Context& context() const = 0;
};

struct WindowCreateRequest {
  WindowConfig config;
  // Geometry restored by the window-state plugin, applied at creation without showing, hiding or
  // changing decorations.
  std::optional<Geometry> restored;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;

  // Runs the loop on the calling thread (which becomes the main thread) until stop_loop(); calls
  // host.loop_ready() once the loop runs. Returns the code given to stop_loop().
  virtual int run_loop(BackendHost& host) = 0;
  virtual void stop_loop(int code) = 0;  // main thread
  // Thread-safe. False once the loop has ended (the closure is then destroyed without running).
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  virtual bool loop_running() const = 0;

  virtual Result<std::shared_ptr<WindowImpl>> create_window(const WindowCreateRequest& request) = 0;
  virtual Result<std::shared_ptr<TrayImpl>> create_tray(
      const TraySpec& spec, std::vector<std::pair<MenuItemPtr, std::shared_ptr<MenuItemImpl>>>* items) = 0;

  // Any thread; answers at once and never waits for the notification server.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  virtual Status grab_shortcut(const Shortcut& shortcut) = 0;
  virtual Status ungrab_all_shortcuts() = 0;

  // Whether a second launch is detected through the operating system (a Unix socket); the
  // headless backend simulates second launches instead.
  virtual bool os_single_instance() const = 0;
  // The activation of a later launch (main thread). The next window given the focus within a few
  // seconds is presented with it; when none is, the launch's startup notification is still
  // completed, so the launcher's busy cursor does not spin on to its own time-out.
  virtual void launch_activation(const LaunchActivation& activation) = 0;
  // Where per-user state files go (the window-state file): $XDG_STATE_HOME/<identifier>.
  virtual std::optional<std::filesystem::path> state_dir(const std::string& identifier) const = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // Called after the loop has ended on restart(): replace this process with the executable.
  virtual void exec_restart() = 0;
};

}  // namespace fw
