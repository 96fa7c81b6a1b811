// What the process environment says about the user, read in one place.
#pragma once

#include <optional>
#include <string>

namespace fw {

// HOME's bytes (not necessarily UTF-8), or nothing when HOME is unset. An empty or relative value
// comes back as it is: each user says what it accepts, since a path below an empty HOME would be
// relative to whatever the working directory happens to be.
std::optional<std::string> home_from_environment();

}  // namespace fw
