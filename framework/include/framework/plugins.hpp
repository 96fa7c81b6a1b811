// The framework's plugins: settings given to the builder, and the operations the program uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"

namespace fw {

class AppHandle;
class AppCore;

// --- single instance -------------------------------------------------------------------------
// A second launch hands its arguments and working directory to the running instance, whose
// callback runs on an async-runtime worker; the second launch then exits with status 0. Its
// startup-notification id or activation token goes along and is used by the framework itself:
// the first window given the focus (Window::set_focus) within a few seconds is presented
// with it. A launch that finds an instance running but cannot hand over within a few seconds
// exits with status 1 and one line on standard error, never as a second instance.
struct SingleInstancePlugin {
  std::function<void(AppHandle&, std::vector<std::string> argv, std::string cwd)> on_second_instance;
};

// --- window state ----------------------------------------------------------------------------
enum StateFlags : uint32_t {
  kStateSize = 1 << 0,
  kStatePosition = 1 << 1,
  kStateMaximized = 1 << 2,
  kStateFullscreen = 1 << 5,
};

struct WindowStatePlugin {
  std::string filename = ".window-state.json";
  uint32_t state_flags = kStateSize | kStatePosition | kStateMaximized | kStateFullscreen;
  std::set<std::string> denylist;
  bool skip_initial_state = false;
};

// --- notification ----------------------------------------------------------------------------
struct NotificationPlugin {
  // Runs on the main thread when the user clicks a notification this application showed (where
  // the notification server offers actions). Empty: clicks do nothing.
  std::function<void(AppHandle&)> on_activated;
};

class Notifications {
 public:
  // Shows a notification with exactly this title and body (plain text), marked as this
  // application's (its identifier names the desktop entry and the icon). Any thread; never waits
  // for the notification server, whatever it does: the error is what can be known at once (no
  // session bus, no notification service on it, too many notifications still undelivered), and
  // delivery goes on after the call has answered.
  Status show(const std::string& title, const std::string& body);
  AppCore* core_ = nullptr;
};

// --- global shortcut -------------------------------------------------------------------------
enum Modifier : uint32_t {
  kModShift = 1 << 0,
  kModControl = 1 << 1,
  kModAlt = 1 << 2,
  kModSuper = 1 << 3,
};

struct Shortcut {
  uint32_t modifiers = 0;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab", "Backspace",
  // "Delete", "Escape", "Insert", "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown",
  // "ArrowLeft", "ArrowRight", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
  // "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "PrintScreen", "ScrollLock",
  // "Pause", "Numpad0".."Numpad9", "NumpadAdd", "NumpadSubtract", "NumpadMultiply",
  // "NumpadDivide", "NumpadDecimal", "NumpadEnter".
  std::string key;
  std::string to_string() const;  // "Control+Shift+S"
  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && key == o.key; }
};

// Parses texts such as "CommandOrControl+Shift+S": modifiers first, then one key, joined by '+'.
Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

struct GlobalShortcutPlugin {
  std::function<void(AppHandle&, const Shortcut&, ShortcutState)> handler;
};

class GlobalShortcuts {
 public:
  Result<Shortcut> parse(std::string_view text) const { return parse_shortcut(text); }
  Status register_shortcut(const Shortcut& shortcut);
  Status unregister_all();
  std::vector<Shortcut> registered() const;
  AppCore* core_ = nullptr;
};

// --- updater ---------------------------------------------------------------------------------
// Settings from the configuration's "updater" entry: {"endpoints": ["https://..."], "pubkey": "..."}.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Extra trusted certificate authorities (PEM file); used by tests with a local HTTPS server.
  std::optional<std::string> ca_file;
  // Directory of the installed application (holds bin/ and share/); default: derived from the
  // running executable.
  std::optional<std::filesystem::path> install_dir;
  // Platform key of the running system in the manifest ("linux-x86_64").
  std::string target;

  static Result<UpdaterSettings> from_json(const Json& entry);
};

struct UpdaterPlugin {};

class Update {
 public:
  std::string version;         // offered version, semantic-version text
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // minisign signature file text
  // Downloads, verifies the signature, unpacks and replaces the installation. Blocking.
  Status download_and_install();

  UpdaterSettings settings_;
  std::chrono::milliseconds timeout_{0};
};

class Updater {
 public:
  // Asks the feed for a newer release than the running one. Blocking, bounded by the timeout.
  Result<std::optional<Update>> check();

  UpdaterSettings settings_;
  SemVer current_;
  std::chrono::milliseconds timeout_{0};
};

class UpdaterBuilder {
 public:
  UpdaterBuilder& pubkey(std::string key);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  Result<Updater> build();

  UpdaterSettings settings_;
  SemVer current_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

}  // namespace fw
