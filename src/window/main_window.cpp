#include "window/main_window.hpp"

namespace doravik_desktop_lib {

void show_main_window(fw::AppHandle& app) {
  std::shared_ptr<fw::Window> window = app.window(kMainWindow);
  if (!window) return;
  // Each step is tried on its own: a window manager that refuses one still gets the others.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace doravik_desktop_lib
