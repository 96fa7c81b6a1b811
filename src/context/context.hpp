// The application context built into the program.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "framework/context.hpp"
#include "framework/permissions.hpp"

namespace doravik_desktop_lib::context {

// The table of embedded assets: exactly one entry, "/index.html".
fw::AssetTable embedded_assets();
fw::Context build_app_context(fw::AssetTable assets);

struct ContextSlot {
  std::mutex mutex;
  std::optional<fw::Context> context;
};
void context_thread_body(fw::AssetTable assets, std::shared_ptr<ContextSlot> slot);

// The permission grant of the main window. A remote page reaches the framework's commands only
// when its host passes is_allowed_local_host and its URL matches one of the grant's patterns.
std::shared_ptr<const fw::PermissionGrant> build_permission_grant();
// Whether the program's own commands are answered for a page of this origin: local pages, and
// plain-HTTP pages whose host passes is_allowed_local_host.
bool own_commands_allowed(const fw::Origin& origin);

}  // namespace doravik_desktop_lib::context
