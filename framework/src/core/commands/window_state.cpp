// The window-state plugin's commands.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

void window_state_save(Ctx& c) {
  // An empty result is taken to mean that the plugin is absent.
  if (!c.core.window_state_file()) return c.call.reject_text("the window-state plugin is not registered");
  c.core.save_all_window_states();
  c.call.resolve("null");
}

void window_state_filename(Ctx& c) {
  if (!c.core.window_state) return c.call.reject_text("the window-state plugin is not registered");
  answer(c.call, c.core.window_state->filename);
}

// Answers true when a saved state was applied and false when none is stored for this window's
// label; rejections are kept for real failures.
void window_state_restore(Ctx& c) {
  auto file = c.core.window_state_file();
  if (!file) return c.call.reject_text("the window-state plugin is not registered");
  auto w = target_window(c);
  if (!w) return;
  auto saved = load_window_state(*file, w->label());
  if (!saved) return c.call.resolve("false");
  auto current = w->geometry();
  if (!current) return c.call.reject_text(current.error());

  std::vector<MonitorArea> monitors;
  if (Status s = run_on_main(&c.core, [&] { monitors = w->impl()->monitors(); }); !s)
    return c.call.reject_text(s.error());
  // If fit_to_monitors leaves this false, the window stays where it is.
  bool position_usable = true;
  Geometry fitted = fit_to_monitors(*saved, monitors, &position_usable);
  uint32_t flags = c.core.window_state->state_flags;
  // Starts from the present geometry so that parts whose flag is unset stay as they are: with the
  // size flag alone, a window at (10, 20) takes the fitted size and stays at (10, 20).
  Geometry g = *current;
  if (flags & kStateSize) {
    g.width = fitted.width;
    g.height = fitted.height;
  }
  if ((flags & kStatePosition) && position_usable) {
    g.x = fitted.x;
    g.y = fitted.y;
  }
  if (flags & kStateMaximized) g.maximized = fitted.maximized;
  if (flags & kStateFullscreen) g.fullscreen = fitted.fullscreen;
  // One call applies the chosen parts together.
  Status s = w->set_geometry(g);
  if (!s) return c.call.reject_text(s.error());
  c.call.resolve("true");
}

constexpr Command kCommands[] = {
    {"save_window_state", window_state_save, Permit::ByDefault},
    {"restore_state", window_state_restore, Permit::ByDefault},
    {"filename", window_state_filename, Permit::ByDefault},
};

}  // namespace

Module window_state_module() { return {Module::Kind::Plugin, "window-state", kCommands}; }

}  // namespace fw::detail::commands
