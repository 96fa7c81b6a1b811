#pragma once

#include "framework/app.hpp"
#include "server/process.hpp"
#include "server/seams.hpp"

namespace doravik_desktop_lib::server {

// Stops the server process the shell launched and still holds: SIGTERM, polls every 80 ms for up
// to 3 s, then SIGKILL and a blocking wait. Returns at once when none is held, or when the exit
// path has begun (it stops the process itself). Blocks the caller.
void stop_managed_server(const fw::AppHandle& app);

// The stop itself, for a process already taken out of the state; the grace period on `clock`.
void stop_server_process(ServerProcess& process, Clock& clock = real_clock());

// The same for the exit path (Quit, the application's exit, an update restart). From its first
// call on, no bootstrap attempt launches anything; a launch or stop already under way on another
// thread is waited for, so the process it concerns is stopped here or has been stopped there
// before this returns. Blocks the caller.
void stop_managed_server_for_exit(const fw::AppHandle& app);

}  // namespace doravik_desktop_lib::server
