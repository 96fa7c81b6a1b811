// Placeholder until the bootstrap lands.
#include "server/bootstrap.hpp"

namespace doravik_desktop_lib::server {
void start_server_bootstrap(const fw::AppHandle&) {}
}  // namespace doravik_desktop_lib::server
