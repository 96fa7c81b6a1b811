// Events the shell sends to the page in the main window, as DOM CustomEvents on `window`.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace doravik_desktop_lib::page {

// The event of the shell's own happenings (focus a session, open the Console, update status).
inline constexpr const char* kDesktopEvent = "doravik:desktop-event";

// "window.dispatchEvent(new CustomEvent({name}, { detail: {detail} }));"
std::string dom_event_script(std::string_view name, const fw::Json& detail);
// Any thread; never waits.
void dispatch_dom_event(const fw::AppHandle& app, std::string_view name, const fw::Json& detail);

}  // namespace doravik_desktop_lib::page
