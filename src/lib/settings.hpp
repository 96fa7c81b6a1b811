// The settings file "desktop.json" in ".vandu" under HOME.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace doravik_desktop_lib {

struct PersistedDesktopConfig {
  std::string global_shortcut = "CommandOrControl+Shift+S";
  std::optional<std::string> server_host;
  std::optional<uint16_t> server_port;
  bool operator==(const PersistedDesktopConfig&) const = default;
};

std::string default_global_shortcut();
PersistedDesktopConfig default_desktop_config();
std::optional<std::filesystem::path> desktop_config_path();
// Never fails: the default record on any problem.
PersistedDesktopConfig load_desktop_config();
// Reports nothing. Written to a temporary file beside the target and renamed over it.
void save_desktop_config(const PersistedDesktopConfig& config);

// The reader and writer on texts (for tests and the fuzzer).
std::optional<PersistedDesktopConfig> parse_desktop_config(std::string_view bytes);
std::string serialize_desktop_config(const PersistedDesktopConfig& config);

}  // namespace doravik_desktop_lib
