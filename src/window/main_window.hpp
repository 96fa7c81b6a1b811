// The main window as the program's modules share it: its label, the Quit flag a close request
// reads, and bringing it forward.
#pragma once

#include <atomic>

#include "framework/app.hpp"

namespace doravik_desktop_lib {

inline constexpr const char* kMainWindow = "main";

struct QuitState {
  std::atomic<bool> quit_requested{false};
};

// Any thread. Unminimize, show and focus the window "main", ignoring each failure.
void show_main_window(fw::AppHandle& app);

}  // namespace doravik_desktop_lib
