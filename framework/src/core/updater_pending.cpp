// Placeholder until the updater lands; delete this file when adding the real implementation.
#include "framework/plugins.hpp"

namespace fw {

Result<UpdaterSettings> UpdaterSettings::from_json(const Json&) { return make_error("updater not built yet"); }
UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  settings_.pubkey = std::move(key);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}
Result<Updater> UpdaterBuilder::build() { return make_error("updater not built yet"); }
Result<std::optional<Update>> Updater::check() { return make_error("updater not built yet"); }
Status Update::download_and_install() { return make_error("updater not built yet"); }

}  // namespace fw
