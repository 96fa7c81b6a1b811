/*
 * Shows desktop notifications for the page and remembers the session of the latest one that named
 * a session, so the page can be told to focus it later. send_desktop_notification decodes the
 * payload and passes it to show_desktop_notification, which stores the session in
 * NotificationState unless the notification is suppressed. When toggle_main_window brings the
 * window up, emit_pending takes that session out and, if it is recent enough, sends it to the page
 * as a DOM event.
 */
#include "notify/notify.hpp"

#include <time.h>

#include "base/args.hpp"
#include "base/text.hpp"
#include "page/events.hpp"
#include "window/main_window.hpp"

namespace doravik_desktop_lib::notify {

namespace {

constexpr const char* kRecordName = "struct DesktopNotificationPayload";
constexpr auto kFocusWindow = std::chrono::seconds(300);

// Reads field `index` (0 kind, 1 title, 2 body, 3 sessionId, 4 force) into the record.
fw::Status read_field(size_t index, const fw::Json& value, DesktopNotificationPayload& out) {
  switch (index) {
    case 0:
    case 1:
    case 2: {
      (index == 0 ? out.kind : index == 1 ? out.title : out.body) = FW_TRY(read_text_field(value));
      return {};
    }
    case 3: {
      out.session_id = FW_TRY(read_optional_text_field(value));
      return {};
    }
    default: {
      out.force = FW_TRY(read_optional_flag_field(value));
      return {};
    }
  }
}

// The position here is both the index read_field switches on and the element order of the array
// form; the first three are required.
constexpr std::string_view kFieldNames[] = {"kind", "title", "body", "sessionId", "force"};

void emit_pending(const fw::AppHandle& app, std::optional<SessionClock::time_point> given_now) {
  auto* state = app.state<NotificationState>();
  if (!state) return;
  std::optional<std::string> session_to_report;
  {
    auto lock = state->lock();
    if (lock.broken()) return;
    // Taken out whatever its age, so a session is reported at most once and an expired one is
    // dropped. Moving from an optional leaves it engaged, hence the reset.
    std::optional<PendingFocusSession> pending = std::move(*lock);
    lock->reset();
    if (!pending) return;
    const auto now = given_now.value_or(SessionClock::now());
    // The limit is inclusive: a session shown at 1000 s is still reported at 1300 s and dropped
    // just after.
    if (now - pending->shown_at <= kFocusWindow) session_to_report = std::move(pending->session_id);
  }
  // Sent after the lock is released, so the state is not held during the call into the window.
  if (session_to_report) {
    page::dispatch_dom_event(app, page::kDesktopEvent,
                       fw::Json{{"sessionId", *session_to_report}, {"type", "focus-session"}});
  }
}

}  // namespace

SessionClock::time_point SessionClock::now() {
  // CLOCK_MONOTONIC stands still while the machine is suspended, so time asleep does not use up
  // the follow-up window.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// An object may omit sessionId and force, and its unknown keys are skipped. An array must hold all
// five elements.
fw::Result<DesktopNotificationPayload> read_desktop_notification_payload(const fw::Json& value) {
  DesktopNotificationPayload out;
  if (value.is_object()) {
    bool present[3] = {false, false, false};
    for (const auto& [key, member] : value.items()) {
      for (size_t index = 0; index < 5; ++index) {
        if (key != kFieldNames[index]) continue;
        FW_TRY(read_field(index, member, out));
        if (index < 3) present[index] = true;
      }
    }
    for (size_t index = 0; index < 3; ++index) {
      if (!present[index]) return fw::invalid_argument("missing field `" + std::string(kFieldNames[index]) + "`");
    }
    return out;
  }
  if (value.is_array()) {
    const size_t count = value.size();
    for (size_t index = 0; index < 5; ++index) {
      // Given three elements, kind, title and body are read before index 3 meets the count, so a
      // bad element is reported ahead of the short length.
      if (index == count) {
        return fw::invalid_argument("invalid length " + std::to_string(count) + ", expected " + kRecordName +
                                    " with 5 elements");
      }
      FW_TRY(read_field(index, value[index], out));
    }
    if (count > 5) {
      return fw::invalid_argument("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    }
    return out;
  }
  return fw::invalid_argument(type_mismatch(value, kRecordName));
}

std::string title_for_kind(std::string_view kind) {
  if (kind == "turn-complete") return "Doravik \u2014 Turn complete";
  if (kind == "handoff-complete") return "Doravik \u2014 Quota handoff complete";
  if (kind == "approval-needed") return "Doravik \u2014 Approval needed";
  return "Doravik";
}

// A missing window or a failed query counts as not in the foreground, so neither suppresses a
// notification.
bool main_window_in_foreground(const fw::AppHandle& app) {
  auto window = app.window(kMainWindow);
  if (!window) return false;
  auto visible = window->is_visible();
  auto focused = window->is_focused();
  return visible.value_or(false) && focused.value_or(false);
}

NotificationResult show_desktop_notification(const fw::AppHandle& app, const DesktopNotificationPayload& payload) {
  // An unset force acts like false. When it is true, the short circuit also skips the wait for the
  // main thread.
  if (payload.force != true && main_window_in_foreground(app)) return {NotificationOutcome::Suppressed, {}};

  // Stored before the notification appears, so a window opened right after it already finds the
  // session. A payload without a session leaves an earlier one in place.
  if (payload.session_id) {
    std::string_view session = trim_white_space(*payload.session_id);
    auto* state = app.state<NotificationState>();
    if (!session.empty() && state) {
      auto lock = state->lock();
      if (!lock.broken()) *lock = PendingFocusSession{std::string(session), SessionClock::now()};
    }
  }

  std::string title(trim_white_space(payload.title));
  if (title.empty()) title = title_for_kind(payload.kind);
  std::string body(trim_white_space(payload.body));

  auto notifications = app.notifications();
  if (!notifications) return {NotificationOutcome::Failed, notifications.error()};
  if (auto shown = notifications->show(title, body); !shown) return {NotificationOutcome::Failed, shown.error()};
  return {NotificationOutcome::Shown, {}};
}

void emit_pending_focus_session(const fw::AppHandle& app) { emit_pending(app, std::nullopt); }

void emit_pending_focus_session_at(const fw::AppHandle& app, SessionClock::time_point now) { emit_pending(app, now); }

}  // namespace doravik_desktop_lib::notify

namespace doravik_desktop_lib {

void send_desktop_notification(fw::CommandCall& call) {
  auto raw = read_required_record(call, "payload", "struct DesktopNotificationPayload");
  if (!raw) return call.reject_text(raw.error());
  auto payload = notify::read_desktop_notification_payload(*raw);
  if (!payload) return call.reject_text(invalid_args_text("payload", call.name(), payload.error()));
  auto result = notify::show_desktop_notification(call.app(), *payload);
  // Suppression is an answer, not an error: the page gets false, and here only a failure to show
  // rejects the call.
  switch (result.outcome) {
    case notify::NotificationOutcome::Shown:
      return call.resolve("true");
    case notify::NotificationOutcome::Suppressed:
      return call.resolve("false");
    case notify::NotificationOutcome::Failed:
      return call.reject(fw::Json(result.error));
  }
}

}  // namespace doravik_desktop_lib
