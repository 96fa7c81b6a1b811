// Process entry and application assembly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/app.hpp"

namespace doravik_desktop_lib {

struct QuitState {
  std::atomic<bool> quit_requested{false};
};

// DORAVIK_PORT, then PORT: the first that holds a port (trimmed; optional '+', ASCII digits,
// 1 to 65535).
std::optional<uint16_t> port_from_environment();

// Assembles the application (plugins, states, handlers, context) on the given backend. Error:
// "error while building Doravik desktop application" and the reason.
fw::Result<fw::App> build_application(std::shared_ptr<fw::Backend> backend);

// The process entry hands in the backend the build chose (GTK in the shipped binary).
[[noreturn]] void run_app(std::shared_ptr<fw::Backend> backend);
[[noreturn]] void app_main(std::shared_ptr<fw::Backend> backend);

}  // namespace doravik_desktop_lib
