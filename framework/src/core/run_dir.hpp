// Per-run private directories "fw-<pid>-XXXXXX" (files that other processes of the desktop read,
// such as the menu-bar icon): made at first use, removed when the run ends, and what a killed run
// left is removed by the next start. Main thread of the backend; blocking file-system calls only.
#pragma once

#include <filesystem>

#include "framework/result.hpp"

namespace fw::detail {

// XDG_RUNTIME_DIR when it is an absolute path, else the temporary directory.
std::filesystem::path run_dir_base();

// A new 0700 directory "fw-<our pid>-XXXXXX" under `base`.
Result<std::filesystem::path> make_run_dir(const std::filesystem::path& base);

// Removes the files of a run directory and then the directory itself. Symbolic links are removed,
// never followed; a directory inside is left (and with it the run directory).
void remove_run_dir(const std::filesystem::path& dir);

// Removes, under `base`, every directory named "fw-<pid>-XXXXXX" that is ours (owner is this
// user) and whose process no longer exists. Links and other users' entries are left alone.
void remove_stale_run_dirs(const std::filesystem::path& base);

}  // namespace fw::detail
