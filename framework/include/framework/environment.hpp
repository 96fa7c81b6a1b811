// What the process environment says about the user, read in one place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fw {

// HOME's bytes (not necessarily UTF-8), or nothing when HOME is unset. An empty or relative value
// comes back as it is: each user says what it accepts, since a path below an empty HOME would be
// relative to whatever the working directory happens to be.
std::optional<std::string> home_from_environment();

// The user's home directory: HOME when it is absolute, else the password database's entry when
// that is absolute; nothing otherwise.
std::optional<std::filesystem::path> home_directory();

// A base directory by the XDG rules: `variable` when it holds an absolute path (relative values
// are ignored), else `under_home` below home_directory().
std::optional<std::filesystem::path> xdg_base_directory(const char* variable, const char* under_home);

}  // namespace fw
