#include "app/events.hpp"

#include "notify/notify.hpp"
#include "server/stop.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib {

void handle_window_event(fw::Window& window, const fw::WindowEvent& event) {
  std::shared_ptr<fw::AppCore> core = window.core();
  if (!core) return;
  fw::AppHandle app(std::move(core));
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      // Closing only sends the window to the menu bar: the page and the server live on until the
      // user chooses Quit, which sets the flag before it ends the application.
      const QuitState* quit = app.state<QuitState>();
      if (quit && quit->quit_requested.load()) return;
      event.prevent_close();
      (void)window.hide();
      return;
    }
    case fw::WindowEventKind::Focused:
      if (event.focused) notify::emit_pending_focus_session(app);
      return;
    case fw::WindowEventKind::Resized:
    case fw::WindowEventKind::Moved:
    case fw::WindowEventKind::Destroyed:
      return;
  }
}

void handle_run_event(fw::AppHandle& app, const fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEventKind::Exit:
      server::stop_managed_server_for_exit(app);
      return;
    case fw::RunEventKind::Reopen:
      show_main_window(app);
      notify::emit_pending_focus_session(app);
      return;
    // An exit request is never prevented: Quit, a signal and the last window all end the process.
    case fw::RunEventKind::ExitRequested:
    case fw::RunEventKind::Ready:
      return;
  }
}

void on_second_instance(fw::AppHandle& app, std::vector<std::string> /*argv*/, std::string /*cwd*/) {
  show_main_window(app);
}

void on_notification_activated(fw::AppHandle& app) {
  // A click on a notification brings the window forward as a reopen does, and the session the
  // notification named follows at once (a window manager may refuse the focus, and a window that
  // already had it gains none).
  show_main_window(app);
  notify::emit_pending_focus_session(app);
}

}  // namespace doravik_desktop_lib
