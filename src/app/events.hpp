// Window, run and second-instance events.
#pragma once

#include <string>
#include <vector>

#include "framework/app.hpp"

namespace doravik_desktop_lib {

// Main thread. A close request only hides the window unless Quit was chosen; gaining focus runs
// the focus-session follow-up.
void handle_window_event(fw::Window& window, const fw::WindowEvent& event);
// Main thread. Exit stops the managed server; reopen shows the main window and follows up.
void handle_run_event(fw::AppHandle& app, const fw::RunEvent& event);
// Async-runtime worker. Shows the main window; the arguments are ignored.
void on_second_instance(fw::AppHandle& app, std::vector<std::string> argv, std::string cwd);
// Main thread. A click on a notification: shows the main window and follows up, as reopen does.
void on_notification_activated(fw::AppHandle& app);

}  // namespace doravik_desktop_lib
