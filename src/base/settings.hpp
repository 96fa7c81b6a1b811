// The settings file "desktop.json" in ".vandu" under HOME.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/result.hpp"

namespace doravik_desktop_lib {

// The global shortcut of a settings file that names none, and of the commands' answers when the
// shortcut state cannot be read.
inline constexpr char kDefaultGlobalShortcut[] = "CommandOrControl+Shift+S";

struct PersistedDesktopConfig {
  std::string global_shortcut = kDefaultGlobalShortcut;
  std::optional<std::string> server_host;
  std::optional<uint16_t> server_port;
  bool operator==(const PersistedDesktopConfig&) const = default;
};

PersistedDesktopConfig default_desktop_config();
std::optional<std::filesystem::path> desktop_config_path();
// Never fails: the default record on any problem, including a file that is not a regular file or
// is larger than a settings file can be (neither is read, and nothing blocks).
PersistedDesktopConfig load_desktop_config();
// Written to a temporary file beside the file the path finally names (a symbolic link stays a
// link) and renamed over it, keeping the old file's permission bits. A file there that does not
// read as settings is kept beside it as "desktop.json.unreadable". The error names the path and
// the system's reason. Without HOME nothing is written and that is no error.
[[nodiscard]] fw::Status save_desktop_config(const PersistedDesktopConfig& config);

// The reader and writer on texts (for tests and the fuzzer).
std::optional<PersistedDesktopConfig> parse_desktop_config(std::string_view bytes);
std::string serialize_desktop_config(const PersistedDesktopConfig& config);

}  // namespace doravik_desktop_lib
