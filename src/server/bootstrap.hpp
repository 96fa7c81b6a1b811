// Server bootstrap: one attempt at a time, each on a detached thread.
#pragma once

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
bool is_loopback_host(std::string_view host);

}  // namespace doravik_desktop_lib::server
