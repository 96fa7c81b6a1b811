// The command dispatcher: routes a page's command call by name to one of the program's handlers.
#pragma once

#include "framework/command.hpp"

namespace doravik_desktop_lib {

// Takes the call; true when a handler took it (the synchronous commands have answered by then,
// the two asynchronous ones answer from their task). False: the bridge rejects the call with
// "Command {} not found".
bool dispatch_command(fw::CommandCall call);

}  // namespace doravik_desktop_lib
