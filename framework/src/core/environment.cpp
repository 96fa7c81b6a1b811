/*
 * Finds the user's home and base directories from the environment, falling back to the password
 * database for home and to a folder under home for the rest.
 */
#include "framework/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace fw {

// Gives HOME as it stands, even empty or relative; home_directory does the check for an absolute
// path.
std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = home_from_environment(); home && home->starts_with('/')) return std::filesystem::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_directory(const char* variable, const char* under_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  if (auto home = home_directory()) return *home / under_home;
  return std::nullopt;
}

}  // namespace fw
