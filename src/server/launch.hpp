// Locating and launching the server.
#pragma once

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "server/process.hpp"
#include "server/seams.hpp"

namespace doravik_desktop_lib::server {

struct LaunchCandidate {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::string label;
  uint32_t time_limit = 15;  // whole seconds
  std::optional<std::string> start_message;
};

struct SearchPath {
  std::vector<std::string> entries;
  std::string value;  // entries joined with ':'
};

void add_search_dir(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view dir);
// The next entry of a directory listing that names a directory (links followed); none at the end.
std::optional<std::filesystem::path> next_subdirectory(DIR* listing, const std::filesystem::path& dir);
// PATH, the leading program directories, those below HOME, then the trailing ones; each once.
SearchPath compose_search_path(const Environment& env = process_environment());
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_value);
bool has_server_dependencies(const std::filesystem::path& entry);
// The checkout roots of the running executable: the build-time root first, but only while the
// program runs from the directory its build put it in (an installed or packaged copy never looks
// into the tree it was built from), then the executable's directory and its ancestors, at most 8.
std::vector<std::filesystem::path> checkout_roots();
// The same for an executable at `exe` (none: its path is unknown, and there are no roots).
std::vector<std::filesystem::path> checkout_roots(const std::optional<std::filesystem::path>& exe);
fw::Result<LaunchCandidate> select_launch_candidate(const fw::AppHandle& app, const std::string& path_value,
                                                    const std::string& port_text,
                                                    const Environment& env = process_environment());
// The same with the checkout roots given (tests use roots of their own). A checkout whose script
// or dependencies another user could have placed is passed over.
fw::Result<LaunchCandidate> select_launch_candidate(const fw::AppHandle& app, const std::string& path_value,
                                                    const std::string& port_text,
                                                    const std::vector<std::filesystem::path>& roots,
                                                    const Environment& env = process_environment());
// Starts the candidate through `launcher` with `env`'s variables, PORT, PATH and DORAVIK_DESKTOP
// replaced.
fw::Result<ServerProcess> launch_server(const LaunchCandidate& candidate, const std::string& port_text,
                                        const std::string& path_value, const Environment& env = process_environment(),
                                        ProcessLauncher& launcher = real_launcher());

}  // namespace doravik_desktop_lib::server
