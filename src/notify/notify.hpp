// Desktop notifications, the focus-session follow-up and page events.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/guarded.hpp"
#include "framework/json.hpp"

namespace doravik_desktop_lib::notify {

// The monotonic clock that does not count time asleep.
struct SessionClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<SessionClock>;
  static time_point now();
};

struct PendingFocusSession {
  std::string session_id;
  SessionClock::time_point shown_at;
};

class NotificationState : public fw::Guarded<std::optional<PendingFocusSession>> {};

struct DesktopNotificationPayload {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> session_id;
  std::optional<bool> force;
};

// Object or five-element array; the error is the reader's message.
fw::Result<DesktopNotificationPayload> read_desktop_notification_payload(const fw::Json& value);

enum class NotificationOutcome { Shown, Suppressed, Failed };
struct NotificationResult {
  NotificationOutcome outcome = NotificationOutcome::Shown;
  std::string error;
};

// The title for a kind when the payload's title is blank.
std::string title_for_kind(std::string_view kind);
// The one deliberate wait for the main thread of the notifications: whether to notify depends
// on what the window shows right now, which only the main thread can tell. Directly when on the
// main thread; holds no lock while waiting; false once the loop has ended.
bool main_window_in_foreground(const fw::AppHandle& app);
NotificationResult show_desktop_notification(const fw::AppHandle& app, const DesktopNotificationPayload& payload);
void emit_pending_focus_session(const fw::AppHandle& app);
// With an explicit "now", for tests of the 300 s window.
void emit_pending_focus_session_at(const fw::AppHandle& app, SessionClock::time_point now);

}  // namespace doravik_desktop_lib::notify

namespace doravik_desktop_lib {
void send_desktop_notification(fw::CommandCall& call);
}
