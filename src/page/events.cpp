#include "page/events.hpp"

#include "base/text.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib::page {

namespace {

// Compact JSON with every string escaped by json_quote, so the page receives exactly the escaping
// the event scripts promise whatever the JSON library would choose. Objects of fw::Json iterate in
// ascending key order.
void write_compact(std::string& out, const fw::Json& value) {
  switch (value.type()) {
    case fw::Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += json_quote(key);
        out += ':';
        write_compact(out, member);
      }
      out += '}';
      return;
    }
    case fw::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      return;
    }
    case fw::Json::value_t::string:
      out += json_quote(value.get_ref<const std::string&>());
      return;
    case fw::Json::value_t::null:
    case fw::Json::value_t::discarded:
      out += "null";
      return;
    case fw::Json::value_t::boolean:
    case fw::Json::value_t::number_integer:
    case fw::Json::value_t::number_unsigned:
    case fw::Json::value_t::number_float:
    case fw::Json::value_t::binary:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string dom_event_script(std::string_view name, const fw::Json& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  script += json_quote(name);
  script += ", { detail: ";
  write_compact(script, detail);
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
