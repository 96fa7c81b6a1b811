// The application context: everything the framework is given before it builds an application.
// Constant after construction; readable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

class PermissionGrant;  // permissions.hpp

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part without the '-', empty when absent
  std::string build;  // build metadata without the '+', empty when absent

  // Parses "1.2.3", "1.2.3-beta.1+exp" (semver 2.0). Error text on anything else.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Semver 2.0 precedence; build metadata is ignored.
  int compare(const SemVer& other) const;
  bool operator<(const SemVer& o) const { return compare(o) < 0; }
  bool operator==(const SemVer& o) const { return compare(o) == 0; }
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { None, Light, Dark };

// One entry of the window list. Defaults are the framework's.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // relative: served from the asset table; absolute: loaded as is
  std::string title = "fw";
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  Theme theme = Theme::None;
  std::optional<Rgba> background_color;
  bool create = true;  // created when the event loop becomes ready
  bool resizable = true, closable = true;
  bool visible = true, decorations = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // security: the Content-Security-Policy header of the application's own pages (none when unset)
  std::optional<std::string> csp;
  // bundle
  std::vector<std::string> bundle_icons;
  // plugin settings by plugin name ("updater" → {"endpoints": [...], "pubkey": "..."})
  std::map<std::string, Json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;  // width * height * 4 bytes, not owned (constant data)
};

// Maps an asset path ("/index.html") to brotli-compressed bytes held in constant data. Every lookup
// decompresses afresh; the compressed bytes never leave the table.
class AssetTable {
 public:
  struct Entry {
    std::string key;
    std::span<const uint8_t> compressed;
  };
  AssetTable() = default;
  explicit AssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct Context {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  AssetTable assets;
  std::shared_ptr<const PermissionGrant> permissions;  // null: no framework command is admitted
};

}  // namespace fw
