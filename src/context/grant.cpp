// The permission grant of the main window, and which pages may reach the program's own commands.
#include <cstdio>
#include <cstdlib>

#include "context/context.hpp"
#include "server/endpoint.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib::context {

namespace {

// Plain-HTTP pages of the local machine and of private networks. Keep this list next to the
// endpoint rules in mind: those decide where the shell navigates by itself. Every remote page's
// host must also pass those rules (is_allowed_local_host) before any pattern is looked at, which
// narrows "172.*.*.*" to the private 172.16.0.0/12 and keeps names such as x_y.local out.
constexpr const char* kRemotePatterns[] = {
    "http://127.0.0.1:*/*",     "http://localhost:*/*",   "http://doravik.localhost:*/*",
    "http://*.local:*/*",       "http://192.168.*.*:*/*", "http://10.*.*.*:*/*",
    "http://172.*.*.*:*/*",
};

}  // namespace

std::shared_ptr<const fw::PermissionGrant> build_permission_grant() {
  fw::Capability main;
  main.identifier = "main-window";
  main.windows = {kMainWindow};
  main.local = true;
  for (const char* pattern : kRemotePatterns) main.remote_urls.emplace_back(pattern);
  main.permissions = {"core:default", "notification:default", "window-state:default"};

  auto grant = fw::PermissionGrant::resolve(fw::builtin_permission_manifests(), {main},
                                            &server::is_allowed_local_host);
  if (!grant) {
    // Constant data: a failure here is a programming error that no start of the program survives.
    std::fprintf(stderr, "[doravik-desktop] permission grant: %s\n", grant.error().c_str());
    std::abort();
  }
  return std::make_shared<const fw::PermissionGrant>(std::move(*grant));
}

bool own_commands_allowed(const fw::Origin& origin) {
  if (origin.kind == fw::Origin::Kind::Local) return true;
  // The host as the framework's grant reads it, so the two checks cannot see different hosts in
  // one URL.
  auto page = fw::page_host(origin.url);
  return page && page->scheme == "http" && server::is_allowed_local_host(page->host);
}

}  // namespace doravik_desktop_lib::context
