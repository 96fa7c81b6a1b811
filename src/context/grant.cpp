// Placeholder until the permission grant lands.
#include "context/context.hpp"

namespace doravik_desktop_lib::context {
std::shared_ptr<const fw::PermissionGrant> build_permission_grant() { return nullptr; }
bool own_commands_allowed(const fw::Origin&) { return true; }
}  // namespace doravik_desktop_lib::context
