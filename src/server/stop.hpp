#pragma once

#include "framework/app.hpp"

namespace doravik_desktop_lib::server {

// Stops the server process the shell launched and still holds: SIGTERM, polls every 80 ms for up
// to 3 s, then SIGKILL and a blocking wait. Returns at once when none is held. Blocks the caller.
void stop_managed_server(const fw::AppHandle& app);

}  // namespace doravik_desktop_lib::server
