// The webview module: the calling window's page.
#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {

// Acts on the window the call came from; no label argument is read here.
void webview_url(Ctx& c) { answer_result(c.call, c.window->url()); }

// The URL must be a string; whether it may be loaded is left to Window::navigate, whose error text
// reaches the page.
void webview_navigate(Ctx& c) {
  TRY_ARG(url, need_string(c.call, "url"));
  answer_status(c.call, c.window->navigate(*url));
}

void webview_toggle_devtools(Ctx& c) { answer_status(c.call, c.window->toggle_devtools()); }

constexpr Command kCommands[] = {
    {"url", webview_url, Permit::ByDefault},
    {"navigate", webview_navigate, Permit::OnPurpose},
    {"internal_toggle_devtools", webview_toggle_devtools, Permit::ByDefault},
};

}  // namespace

Module webview_module() { return {Module::Kind::Core, "webview", kCommands}; }

}  // namespace fw::detail::commands
