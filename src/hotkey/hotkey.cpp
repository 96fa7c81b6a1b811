#include "hotkey/hotkey.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/args.hpp"
#include "base/json_writer.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "notify/notify.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib::hotkey {
namespace {

DesktopConfigPayload registered(std::string shortcut) {
  DesktopConfigPayload p;
  p.global_shortcut = std::move(shortcut);
  p.shortcut_registered = true;
  return p;
}

DesktopConfigPayload failed(std::string shortcut, std::string error) {
  DesktopConfigPayload p;
  p.global_shortcut = std::move(shortcut);
  p.shortcut_error = std::move(error);
  return p;
}

DesktopConfigPayload none_wanted() {
  DesktopConfigPayload p;
  p.global_shortcut.clear();
  return p;
}

// Writers leave a broken record alone: its readers answer the fixed fallback instead.
void store(HotkeyState* state, DesktopConfigPayload value) {
  if (!state) return;
  auto lock = state->lock();
  if (lock.broken()) return;
  *lock = std::move(value);
}

// Parses and registers one non-empty shortcut; the error says which step failed.
struct Attempt {
  enum class Failure { None, Parse, Register } failure = Failure::None;
  std::string error;
};

Attempt parse_and_register(const fw::AppHandle& app, const std::string& text) {
  auto shortcut = fw::parse_shortcut(text);
  if (!shortcut) return {Attempt::Failure::Parse, shortcut.error()};
  auto plugin = app.global_shortcuts();
  if (!plugin) return {Attempt::Failure::Register, plugin.error()};
  fw::Status status = plugin->register_shortcut(*shortcut);
  if (!status) return {Attempt::Failure::Register, status.error()};
  return {};
}

std::string startup_shortcut_text() {
  if (const char* env = std::getenv("DORAVIK_GLOBAL_SHORTCUT")) {
    std::string_view value(env);
    if (is_valid_utf8(value)) {
      std::string_view trimmed = trim_white_space(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(trim_white_space(load_desktop_config().global_shortcut));
}

}  // namespace

std::string DesktopConfigPayload::to_command_json() const {
  // The shortcut error can quote a plugin's text; the page gets valid UTF-8 whatever its bytes.
  return record_json(*this, InvalidUtf8::Replace);
}

void register_startup_shortcut(fw::AppHandle& app) {
  HotkeyState* state = app.state<HotkeyState>();
  std::string text = startup_shortcut_text();
  if (text.empty()) {
    store(state, none_wanted());
    return;
  }
  Attempt attempt = parse_and_register(app, text);
  switch (attempt.failure) {
    case Attempt::Failure::None:
      store(state, registered(text));
      return;
    case Attempt::Failure::Parse:
      std::fprintf(stderr, "[doravik-desktop] Invalid global shortcut '%s': %s\n", text.c_str(), attempt.error.c_str());
      break;
    case Attempt::Failure::Register:
      std::fprintf(stderr, "[doravik-desktop] Could not register global shortcut '%s': %s\n", text.c_str(),
                   attempt.error.c_str());
      break;
  }
  store(state, failed(text, attempt.error));
}

void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& /*shortcut*/, fw::ShortcutState state) {
  if (state == fw::ShortcutState::Pressed) toggle_main_window(app);
}

void toggle_main_window(fw::AppHandle& app) {
  std::shared_ptr<fw::Window> window = app.window(kMainWindow);
  if (!window) return;
  bool visible = window->is_visible().value_or(false);
  // Asked even for a hidden window, so both queries always reach the window system.
  auto focused = window->is_focused();
  if (visible && focused.ok() && *focused) {
    (void)window->hide();
    return;
  }
  show_main_window(app);
  notify::emit_pending_focus_session(app);
}

}  // namespace doravik_desktop_lib::hotkey

namespace doravik_desktop_lib {

using hotkey::DesktopConfigPayload;
using hotkey::HotkeyState;

void get_desktop_config(fw::CommandCall& call) {
  auto state = read_state<HotkeyState>(call);
  if (!state) return call.reject_text(state.error());
  DesktopConfigPayload answer;
  {
    auto lock = (*state)->lock();
    if (lock.broken())
      answer = hotkey::failed(kDefaultGlobalShortcut, "Failed to read shortcut state");
    else
      answer = *lock;
  }
  call.resolve(answer.to_command_json());
}

void set_global_shortcut(fw::CommandCall& call) {
  auto text = read_required_string(call, "shortcut");
  if (!text) return call.reject_text(text.error());
  fw::AppHandle& app = call.app();
  // Not a command argument: without the state object the shortcut still changes, unreported.
  HotkeyState* state = app.state<HotkeyState>();

  std::string shortcut(trim_white_space(*text));
  // The old shortcut goes first, so at most one is ever registered, even when the new one fails.
  if (auto plugin = app.global_shortcuts()) (void)plugin->unregister_all();

  if (!shortcut.empty()) {
    hotkey::Attempt attempt = hotkey::parse_and_register(app, shortcut);
    switch (attempt.failure) {
      case hotkey::Attempt::Failure::None:
        break;
      case hotkey::Attempt::Failure::Parse:
        hotkey::store(state, hotkey::failed(shortcut, attempt.error));
        return call.reject_text("Invalid shortcut '" + shortcut + "': " + attempt.error);
      case hotkey::Attempt::Failure::Register:
        hotkey::store(state, hotkey::failed(shortcut, attempt.error));
        return call.reject_text("Could not register '" + shortcut + "': " + attempt.error);
    }
  }

  PersistedDesktopConfig config = load_desktop_config();
  config.global_shortcut = shortcut;
  fw::Status saved = save_desktop_config(config);

  // The new shortcut works for this run either way; a failed save is still the caller's to know,
  // since the next start would bring back the old one.
  DesktopConfigPayload answer = shortcut.empty() ? hotkey::none_wanted() : hotkey::registered(shortcut);
  hotkey::store(state, answer);
  if (!saved) return call.reject_text(saved.error());
  call.resolve(answer.to_command_json());
}

}  // namespace doravik_desktop_lib
