// The server commands. Each takes the call, reads its arguments and answers once.
#pragma once

#include "framework/command.hpp"

namespace doravik_desktop_lib {

void get_server_status(fw::CommandCall& call);
void get_server_endpoint(fw::CommandCall& call);
void set_server_endpoint(fw::CommandCall& call);
void retry_server_bootstrap(fw::CommandCall& call);
void get_desktop_distribution(fw::CommandCall& call);

}  // namespace doravik_desktop_lib
