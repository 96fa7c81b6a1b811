// Placeholder until the framework's own commands land.
#include "core/app_core.hpp"

namespace fw::detail {

bool run_framework_command(AppCore&, const std::shared_ptr<Window>&, CommandCall&) { return false; }

}  // namespace fw::detail
