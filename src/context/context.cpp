/*
 * Assembles the application context from constants, generated version data, the permission grant
 * and the asset table handed in. build_app_context does the whole assembly and touches no shared
 * state. context_thread_body is the form to run on a thread of its own: it leaves the finished
 * context in a mutex-guarded slot.
 */
#include "context/context.hpp"

#include "generated/version.hpp"
#include "window/main_window.hpp"

extern const uint8_t doravik_splash_index_html_br[];
extern const size_t doravik_splash_index_html_br_size;
extern const uint8_t doravik_window_icon_rgba[];
extern const size_t doravik_window_icon_rgba_size;

namespace doravik_desktop_lib::context {

fw::AssetTable embedded_assets() {
  return fw::AssetTable({{"/index.html", {doravik_splash_index_html_br, doravik_splash_index_html_br_size}}});
}

fw::Context build_app_context(fw::AssetTable assets) {
  fw::Context ctx;
  fw::Config& c = ctx.config;
  c.product_name = "Doravik";
  c.version = kVersion;
  c.identifier = "dev.doravik.desktop";

  fw::WindowConfig main;
  // The permission grant names its window by this same constant, so the label and the grant must
  // change together.
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = "Doravik";
  main.width = 1440;
  main.height = 900;
  main.min_width = 960;
  main.min_height = 640;
  main.center = true;
  main.theme = fw::Theme::Dark;
  main.background_color = fw::Rgba{13, 17, 17, 255};
  c.windows.push_back(main);

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.png"};
  c.plugins["updater"] = fw::Json{{"endpoints", fw::Json::array({DORAVIK_UPDATE_ENDPOINT})},
                                  {"pubkey", DORAVIK_UPDATE_PUBKEY}};

  ctx.package.name = "Doravik";
  // kVersion has to parse as a semantic version, as the result is unwrapped without a check.
  ctx.package.version = fw::SemVer::parse(kVersion).value();

  ctx.permissions = build_permission_grant();
  ctx.default_window_icon = fw::Icon{32, 32, {doravik_window_icon_rgba, doravik_window_icon_rgba_size}};
  ctx.assets = std::move(assets);
  return ctx;
}

void context_thread_body(fw::AssetTable assets, std::shared_ptr<ContextSlot> slot) {
  // Built before the lock is taken, so the mutex is held only for the move into the slot.
  fw::Context ctx = build_app_context(std::move(assets));
  std::lock_guard lock(slot->mutex);
  slot->context = std::move(ctx);
}

}  // namespace doravik_desktop_lib::context
