#include "framework/environment.hpp"

#include <cstdlib>

namespace fw {

std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

}  // namespace fw
