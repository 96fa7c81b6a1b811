// Placeholder until the start-up hook lands.
#include "lib/setup.hpp"

namespace doravik_desktop_lib {
fw::Status setup_app(fw::AppHandle&) { return {}; }
}  // namespace doravik_desktop_lib
