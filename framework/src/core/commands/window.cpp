// The window module: queries and operations on the calling window or one named by label.
#include <cstdint>

#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// Taking the member function as a template argument gives one plain function per query, which fits
// the Handler pointer type in the table.
template <Result<bool> (Window::*Query)()>
void window_flag(Ctx& c) {
  // A null window means target_window has rejected the call already.
  if (auto w = target_window(c)) answer_result(c.call, ((*w).*Query)());
}

void window_title(Ctx& c) {
  if (auto w = target_window(c)) answer_result(c.call, w->title());
}

void window_url(Ctx& c) {
  if (auto w = target_window(c)) answer_result(c.call, w->url());
}

// Position and size come from the same geometry() call; this command sends back x and y and leaves
// the rest.
void window_outer_position(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  answer(c.call, OrderedJson{{"x", g->x}, {"y", g->y}});
}

void window_outer_size(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  answer(c.call, OrderedJson{{"width", g->width}, {"height", g->height}});
}

void window_available_monitors(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  std::vector<MonitorArea> monitors;
  // The lambda writes to a local by reference, so the list is read after run_on_main returns
  // success; a failed hop is rejected instead of being shown as an empty list.
  Status s = run_on_main(&c.core, [&] { monitors = w->impl()->monitors(); });
  if (!s) return c.call.reject_text(s.error());
  OrderedJson list = OrderedJson::array();
  for (const MonitorArea& m : monitors)
    list.push_back(OrderedJson{{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}});
  answer(c.call, list);
}

void window_toggle_maximize(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  auto maximized = w->is_maximized();
  // Without a known current state there is nothing to invert, so a failed query ends here.
  if (!maximized) return c.call.reject_text(maximized.error());
  answer_status(c.call, w->set_maximized(!*maximized));
}

// The counterpart of window_flag for operations without arguments; maximize and unmaximize need
// their own handlers because set_maximized takes a bool.
template <Status (Window::*Action)()>
void window_action(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, ((*w).*Action)());
}

void window_maximize(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, w->set_maximized(true));
}

void window_unmaximize(Ctx& c) {
  if (auto w = target_window(c)) answer_status(c.call, w->set_maximized(false));
}

void window_set_title(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  TRY_ARG(title, need_string(c.call, "title"));
  // Two outcomes are kept apart: s says whether the lambda ran on the main thread, result what
  // set_title returned. When the hop fails, result holds nothing from set_title, so s is reported.
  Status result;
  Status s = run_on_main(&c.core, [&] { result = w->impl()->set_title(*title); });
  answer_status(c.call, s ? result : s);
}

// 1048576 in either direction, which fits an int, so the casts below lose nothing.
constexpr int64_t kCoordLimit = 1 << 20;

void window_set_position(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  TRY_ARG(x, need_int(c.call, "x", -kCoordLimit, kCoordLimit));
  TRY_ARG(y, need_int(c.call, "y", -kCoordLimit, kCoordLimit));
  // set_geometry takes a whole Geometry, so the current one is read first and its size and other
  // fields are sent back unchanged.
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  g->x = static_cast<int>(*x);
  g->y = static_cast<int>(*y);
  answer_status(c.call, w->set_geometry(*g));
}

void window_set_size(Ctx& c) {
  auto w = target_window(c);
  if (!w) return;
  // The lower bound of 1 refuses zero and negative sizes before the window is touched.
  TRY_ARG(width, need_int(c.call, "width", 1, kCoordLimit));
  TRY_ARG(height, need_int(c.call, "height", 1, kCoordLimit));
  // Reading the current geometry keeps the position as it was.
  auto g = w->geometry();
  if (!g) return c.call.reject_text(g.error());
  g->width = static_cast<int>(*width);
  g->height = static_cast<int>(*height);
  answer_status(c.call, w->set_geometry(*g));
}

constexpr Command kCommands[] = {
    {"is_visible", window_flag<&Window::is_visible>, Permit::ByDefault},
    {"is_focused", window_flag<&Window::is_focused>, Permit::ByDefault},
    {"is_minimized", window_flag<&Window::is_minimized>, Permit::ByDefault},
    {"is_maximized", window_flag<&Window::is_maximized>, Permit::ByDefault},
    {"title", window_title, Permit::ByDefault},
    {"url", window_url, Permit::ByDefault},
    {"outer_position", window_outer_position, Permit::ByDefault},
    {"outer_size", window_outer_size, Permit::ByDefault},
    {"available_monitors", window_available_monitors, Permit::ByDefault},
    {"internal_toggle_maximize", window_toggle_maximize, Permit::ByDefault},
    {"show", window_action<&Window::show>, Permit::OnPurpose},
    {"hide", window_action<&Window::hide>, Permit::OnPurpose},
    {"set_focus", window_action<&Window::set_focus>, Permit::OnPurpose},
    {"unminimize", window_action<&Window::unminimize>, Permit::OnPurpose},
    {"maximize", window_maximize, Permit::OnPurpose},
    {"unmaximize", window_unmaximize, Permit::OnPurpose},
    {"close", window_action<&Window::close>, Permit::OnPurpose},
    {"destroy", window_action<&Window::destroy>, Permit::OnPurpose},
    {"set_title", window_set_title, Permit::OnPurpose},
    {"set_position", window_set_position, Permit::OnPurpose},
    {"set_size", window_set_size, Permit::OnPurpose},
};

}  // namespace

Module window_module() { return {Module::Kind::Core, "window", kCommands}; }

}  // namespace fw::detail::commands
