#include "server/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"
#include "framework/environment.hpp"

namespace doravik_desktop_lib::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCheckoutRoots = 8;
constexpr const char* kEntryRelative = "dist/server/index.js";

// Both follow symbolic links; anything that cannot be looked at counts as absent.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool names_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// HOME when it names something; an empty value would turn the directories below it into paths
// relative to whatever the working directory happens to be.
std::optional<fs::path> home_dir(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// The parent of a path, or none at the top (the root, or an empty relative path).
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || (p.has_root_path() && p == p.root_path())) return std::nullopt;
  return p.parent_path();
}

// The directory three levels above an entry (P for P/dist/server/index.js). An empty relative
// ancestor means the current directory, which is what "none" gives anyway.
std::optional<fs::path> third_ancestor(const fs::path& entry) {
  std::optional<fs::path> p = entry;
  for (int i = 0; i < 3 && p; ++i) p = parent_of(*p);
  if (p && p->empty()) return std::nullopt;
  return p;
}

// The ancestor of the entry whose node_modules holds both server dependencies.
std::optional<fs::path> dependency_dir(const fs::path& entry) {
  for (auto dir = parent_of(entry); dir; dir = parent_of(*dir)) {
    fs::path modules = *dir / "node_modules";
    if (names_directory(modules / "express") && names_directory(modules / "ws")) return dir;
  }
  return std::nullopt;
}

// Whether a directory entry could be changed by a user other than root and ourselves.
bool others_may_write(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
  if (st.st_mode & S_IWOTH) return true;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ::getegid()) return true;
  return false;
}

// A server script picked up from a checkout runs with our rights, so nobody else may have been
// able to put it there: every directory from the checkout root down to the target, and the target
// itself, must be ours or root's and closed to other writers. Above the root a world-writable
// directory is tolerated when it is sticky, since others cannot replace what we own inside it.
bool is_trusted_below(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  fs::path real_target = fs::canonical(target, ec);
  if (ec) return false;
  auto root_parts = std::distance(real_root.begin(), real_root.end());
  bool under_root =
      std::mismatch(real_root.begin(), real_root.end(), real_target.begin(), real_target.end()).first ==
      real_root.end();
  fs::path walked;
  ptrdiff_t depth = 0;
  for (const fs::path& part : real_target) {
    walked /= part;
    ++depth;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) return false;
    if (!others_may_write(st)) continue;
    bool above_root = under_root && depth < root_parts;
    bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (above_root && owner_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) continue;
    return false;
  }
  return true;
}

LaunchCandidate node_candidate(const fs::path& node, const fs::path& entry, const std::string& port_text,
                               std::optional<fs::path> working_dir, std::string label) {
  LaunchCandidate c;
  c.program = node;
  c.args = {entry.string(), "--no-open", "--port", port_text};
  c.working_dir = std::move(working_dir);
  c.label = std::move(label);
  c.time_limit = 15;
  return c;
}

std::optional<LaunchCandidate> custom_entry(const Environment& env, const std::optional<fs::path>& node,
                                            const std::string& port_text, bool* node_missing) {
  auto raw = env.get("DORAVIK_SERVER_ENTRY");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = trim_white_space(*raw);
  if (text.empty()) return std::nullopt;
  fs::path entry(text);
  if (!names_regular_file(entry)) return std::nullopt;
  if (!node) {
    *node_missing = true;
    return std::nullopt;
  }
  // The server starts in the entry's checkout, so a relative entry has to be made absolute first
  // or node would look for it below that directory.
  std::error_code ec;
  if (entry.is_relative()) {
    fs::path absolute = fs::absolute(entry, ec);
    if (!ec) entry = absolute;
  }
  return node_candidate(*node, entry, port_text, third_ancestor(entry), "custom server entry");
}

std::optional<LaunchCandidate> resource_entry(const fw::AppHandle& app, const std::optional<fs::path>& node,
                                              const std::string& port_text) {
  auto resources = app.resource_dir();
  if (!resources || !node) return std::nullopt;
  for (const char* relative : {"server/dist/server/index.js", kEntryRelative}) {
    fs::path entry = *resources / relative;
    if (!names_regular_file(entry) || !has_server_dependencies(entry)) continue;
    auto working = third_ancestor(entry);
    return node_candidate(*node, entry, port_text, working ? working : resources, "bundled Doravik server");
  }
  return std::nullopt;
}

std::optional<LaunchCandidate> checkout_entry(const std::vector<fs::path>& roots, const std::optional<fs::path>& node,
                                              const std::string& port_text) {
  if (!node) return std::nullopt;
  for (const fs::path& root : roots) {
    fs::path entry = root / kEntryRelative;
    if (!names_regular_file(entry)) continue;
    auto deps = dependency_dir(entry);
    if (!deps) continue;
    if (!is_trusted_below(root, entry)) continue;
    fs::path modules = *deps / "node_modules";
    if (!is_trusted_below(*deps, modules / "express") || !is_trusted_below(*deps, modules / "ws")) continue;
    return node_candidate(*node, entry, port_text, root, "local Doravik checkout");
  }
  return std::nullopt;
}

}  // namespace

void add_search_dir(std::set<std::string>& seen, std::vector<std::string>& list, std::string_view dir) {
  std::string trimmed(trim_white_space(dir));
  if (trimmed.empty() || !seen.insert(trimmed).second) return;
  list.push_back(std::move(trimmed));
}

std::optional<fs::path> next_subdirectory(DIR* listing, const fs::path& dir) {
  if (listing == nullptr) return std::nullopt;
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path full = dir / name;
    if (names_directory(full)) return full;
  }
  return std::nullopt;
}

SearchPath compose_search_path(const Environment& env) {
  std::set<std::string> seen;
  SearchPath out;
  auto add = [&](std::string_view dir) { add_search_dir(seen, out.entries, dir); };

  if (auto path = env.get("PATH"); path && is_valid_utf8(*path)) {
    std::string_view rest = *path;
    for (;;) {
      size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string& dir : env.leading_program_dirs()) add(dir);
  if (auto home = home_dir(env)) {
    add(utf8_lossy((*home / ".volta" / "bin").string()));
    add(utf8_lossy((*home / ".fnm" / "current" / "bin").string()));
    add(utf8_lossy((*home / ".asdf" / "shims").string()));

    fs::path nvm = *home / ".nvm" / "versions" / "node";
    std::vector<fs::path> versions;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(nvm.c_str()), ::closedir);
    if (listing) {
      while (auto sub = next_subdirectory(listing.get(), nvm)) versions.push_back(std::move(*sub));
    }
    // Newest first, by nvm's naming: the greatest name in byte order leads.
    std::sort(versions.begin(), versions.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& v : versions) {
      if (names_directory(v / "bin")) add(utf8_lossy((v / "bin").string()));
    }

    add(utf8_lossy((*home / ".local" / "bin").string()));
    add(utf8_lossy((*home / ".npm-global" / "bin").string()));
  }
  for (const std::string& dir : env.trailing_program_dirs()) add(dir);

  for (size_t i = 0; i < out.entries.size(); ++i) {
    if (i > 0) out.value += ':';
    out.value += out.entries[i];
  }
  return out;
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view path_value) {
  std::string_view rest = path_value;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    if (!trim_white_space(piece).empty()) {
      fs::path candidate = fs::path(piece) / name;
      if (names_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool has_server_dependencies(const fs::path& entry) { return dependency_dir(entry).has_value(); }

std::vector<fs::path> checkout_roots(const std::optional<fs::path>& exe) {
  std::vector<fs::path> roots;
#if defined(DORAVIK_CHECKOUT_ROOT) && defined(DORAVIK_BUILD_OUTPUT_DIR)
  // `cmake --install` and the package copy the same binary elsewhere, so where it runs decides,
  // not how it was built; an executable that cannot say where it is counts as installed.
  std::error_code same_ec;
  if (exe && !exe->empty() && fs::equivalent(exe->parent_path(), DORAVIK_BUILD_OUTPUT_DIR, same_ec)) {
    roots.emplace_back(DORAVIK_CHECKOUT_ROOT);
  }
#endif
  if (!exe || exe->empty()) return roots;
  for (auto dir = parent_of(*exe); dir && roots.size() < kMaxCheckoutRoots; dir = parent_of(*dir)) {
    roots.push_back(*dir);
  }
  return roots;
}

std::vector<fs::path> checkout_roots() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return checkout_roots(std::nullopt);
  return checkout_roots(exe);
}

fw::Result<LaunchCandidate> select_launch_candidate(const fw::AppHandle& app, const std::string& path_value,
                                                    const std::string& port_text,
                                                    const std::vector<fs::path>& roots, const Environment& env) {
  auto node = find_executable("node", path_value);

  bool node_missing_for_entry = false;
  if (auto c = custom_entry(env, node, port_text, &node_missing_for_entry)) return std::move(*c);
  if (node_missing_for_entry) {
    return fw::make_error("Node.js (>=18) was not found in PATH to launch DORAVIK_SERVER_ENTRY.");
  }
  if (auto c = resource_entry(app, node, port_text)) return std::move(*c);
  if (auto c = checkout_entry(roots, node, port_text)) return std::move(*c);

  auto home = home_dir(env);
  if (auto doravik = find_executable("doravik", path_value)) {
    LaunchCandidate c;
    c.program = *doravik;
    c.args = {"--no-open", "--port", port_text};
    c.working_dir = home;
    c.label = "global Doravik CLI";
    c.time_limit = 15;
    return c;
  }
  if (auto npx = find_executable("npx", path_value)) {
    LaunchCandidate c;
    c.program = *npx;
    c.args = {"--yes", "@doravik/cli", "--no-open", "--port", port_text};
    c.working_dir = home;
    c.label = "npx @doravik/cli";
    c.time_limit = 45;
    // npx always serves the default loopback address, whatever the endpoint's host spelling.
    c.start_message = "Preparing @doravik/cli via npx on 127.0.0.1:" + port_text +
                      " (first launch may take a moment)\u2026";
    return c;
  }
  if (!node) {
    return fw::make_error(
        "Node.js (>=18) was not found. Install Node.js (https://nodejs.org) and click Retry, or start "
        "`doravik --no-open` manually.");
  }
  return fw::make_error(
      "Could not locate the Doravik server (local checkout, global `doravik`, or `npx`). Install "
      "`@doravik/cli` (`npm i -g @doravik/cli`) or run `npm run build` in the repository, then click Retry.");
}

fw::Result<LaunchCandidate> select_launch_candidate(const fw::AppHandle& app, const std::string& path_value,
                                                    const std::string& port_text, const Environment& env) {
  return select_launch_candidate(app, path_value, port_text, checkout_roots(), env);
}

fw::Result<ServerProcess> launch_server(const LaunchCandidate& candidate, const std::string& port_text,
                                        const std::string& path_value, const Environment& env,
                                        ProcessLauncher& launcher) {
  const std::pair<std::string, std::string> overrides[] = {
      {"PORT", port_text}, {"PATH", path_value}, {"DORAVIK_DESKTOP", "1"}};
  std::vector<std::string> environment;
  for (std::string& entry : env.entries()) {
    std::string_view text = entry;
    bool replaced = std::any_of(std::begin(overrides), std::end(overrides), [&](const auto& o) {
      return text.size() > o.first.size() && text.substr(0, o.first.size()) == o.first &&
             text[o.first.size()] == '=';
    });
    if (!replaced) environment.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
  return launcher.spawn(candidate.program.string(), candidate.args, environment, candidate.working_dir);
}

}  // namespace doravik_desktop_lib::server
