#pragma once

#include "framework/app.hpp"

namespace doravik_desktop_lib {

// The start-up hook: updater plugin, menu-bar item, shortcut, saved endpoint, first bootstrap,
// silent update check. Runs on the main thread; always succeeds.
fw::Status setup_app(fw::AppHandle& app);

}  // namespace doravik_desktop_lib
