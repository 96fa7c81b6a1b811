// Server bootstrap: one attempt at a time, each on a thread of the supervision state's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/app.hpp"
#include "server/state.hpp"

namespace doravik_desktop_lib::server {

void start_server_bootstrap(const fw::AppHandle& app);
void server_manager_thread(fw::AppHandle app, std::string host, std::string url, uint16_t port, uint64_t generation);
void run_server_manager(const fw::AppHandle& app, const std::string& host, const std::string& url, uint16_t port,
                        uint64_t generation);
void publish_server_status(const fw::AppHandle& app, ServerStatusPayload status);
// At the end of the process, after the exit path and the end of the loop: starts no attempt any
// more and waits up to `patience` for the running one to end. True when none is left running.
bool join_bootstrap_attempts(const fw::AppHandle& app, std::chrono::milliseconds patience);
bool is_loopback_host(std::string_view host);

}  // namespace doravik_desktop_lib::server
