#include "page/events.hpp"

#include "base/json_writer.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib::page {

std::string dom_event_script(std::string_view name, const fw::Json& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  // One writer for both, so the page receives exactly the escaping the event scripts promise
  // whatever the JSON library would choose; fw::Json objects come in ascending key order.
  script += json_string(name);
  script += ", { detail: ";
  script += json_text(detail);
  script += " }));";
  return script;
}

void dispatch_dom_event(const fw::AppHandle& app, std::string_view name, const fw::Json& detail) {
  auto window = app.window(kMainWindow);
  if (!window) return;
  // Fire and forget: the page may be gone or busy, and no caller can act on a failure.
  (void)window->eval(dom_event_script(name, detail));
}

}  // namespace doravik_desktop_lib::page
