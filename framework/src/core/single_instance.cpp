// Placeholder until the Unix-socket channel lands: every launch runs as the primary instance.
#include "core/app_core.hpp"

namespace fw::detail {

Result<std::unique_ptr<SingleInstanceChannel>> SingleInstanceChannel::acquire(
    const std::string&, const std::vector<std::string>&, const std::string&,
    std::function<void(std::vector<std::string>, std::string)>, bool* handed_over) {
  *handed_over = false;
  return make_error("single-instance channel not built yet");
}

}  // namespace fw::detail
