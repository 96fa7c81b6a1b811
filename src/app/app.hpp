// Process entry and application assembly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/app.hpp"
#include "server/seams.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib {

// DORAVIK_PORT, then PORT: the first that holds a port (trimmed; optional '+', ASCII digits,
// 1 to 65535).
std::optional<uint16_t> port_from_environment();

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with the given stack and waits for it.
// Error: "unable to create thread with 8MiB stack: " and the system's reason, or the context's
// own failure.
fw::Result<fw::Context> build_context_on_thread(size_t stack_bytes = kContextThreadStack);

// Assembles the application (plugins, states, handlers, context) on the given backend, with the
// clock, environment and launcher its server supervision uses. Error: "error while building
// Doravik desktop application" and the reason.
fw::Result<fw::App> build_application(std::shared_ptr<fw::Backend> backend,
                                      server::SupervisionDeps supervision = server::SupervisionDeps::real());

// Runs the application on the backend the process entry hands in (the one the build chose: GTK
// in the shipped binary) to its end, and gives the process's exit status: every thread the
// program started has then been joined, so the caller can return it from main.
int run_app(std::shared_ptr<fw::Backend> backend);
int app_main(std::shared_ptr<fw::Backend> backend);

}  // namespace doravik_desktop_lib
