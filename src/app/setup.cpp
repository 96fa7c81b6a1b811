#include "app/setup.hpp"

#include <cstdio>

#include "app/app.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "hotkey/hotkey.hpp"
#include "server/bootstrap.hpp"
#include "server/endpoint.hpp"
#include "server/state.hpp"
#include "tray/tray.hpp"
#include "updater/update.hpp"

namespace doravik_desktop_lib {

namespace {

// The endpoint saved in the settings file replaces the start-up one, unless the environment chose
// the port: an explicit DORAVIK_PORT or PORT always wins over what was saved.
void apply_saved_endpoint(const fw::AppHandle& app) {
  if (port_from_environment()) return;
  PersistedDesktopConfig config = load_desktop_config();
  std::string_view saved_host = config.server_host ? trim_white_space(*config.server_host) : std::string_view();
  bool host_counts = !saved_host.empty();
  bool port_counts = config.server_port && *config.server_port != 0;
  if (!host_counts && !port_counts) return;

  auto endpoint = server::parse_server_endpoint(host_counts ? saved_host : std::string_view("127.0.0.1"),
                                                port_counts ? config.server_port : std::nullopt);
  // A saved endpoint the rules refuse (edited by hand, say) is ignored and left in the file.
  if (!endpoint) return;
  auto* state = app.state<server::ServerManagerState>();
  if (!state) return;
  auto lock = state->lock();
  if (lock.broken()) return;
  lock->server_status.host = endpoint->host;
  lock->server_status.port = endpoint->port;
  lock->server_status.url = endpoint->url;
}

}  // namespace

fw::Status setup_app(fw::AppHandle& app) {
  if (auto added = app.add_updater_plugin(); !added) {
    std::fprintf(stderr, "[doravik-desktop] Updater plugin skipped: %s\n", added.error().c_str());
  }
  tray::build_menu_bar_item(app);
  hotkey::register_startup_shortcut(app);
  apply_saved_endpoint(app);
  server::start_server_bootstrap(app);
  app.spawn([handle = fw::AppHandle(app)]() mutable { updater::startup_update_check(std::move(handle)); });
  return fw::Status::success();
}

}  // namespace doravik_desktop_lib
