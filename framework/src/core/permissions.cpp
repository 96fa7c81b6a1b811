// Placeholder until the permission engine lands: nothing is admitted.
#include "framework/permissions.hpp"

namespace fw {

Result<UrlPattern> UrlPattern::parse(std::string_view) { return make_error("not built yet"); }
bool UrlPattern::matches(std::string_view) const { return false; }
Result<PermissionGrant> PermissionGrant::resolve(const std::vector<PermissionManifest>&,
                                                 const std::vector<Capability>&) {
  return PermissionGrant();
}
bool PermissionGrant::admits(std::string_view, std::string_view, const Origin&) const { return false; }
std::string PermissionGrant::refusal_text(std::string_view command, std::string_view, const Origin&) {
  return std::string(command) + " not allowed";
}
std::vector<PermissionManifest> builtin_permission_manifests() { return {}; }

}  // namespace fw
