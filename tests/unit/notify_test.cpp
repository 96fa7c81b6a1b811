// Page events and desktop notifications through the whole shell on the headless backend: the
// event script, the foreground gate, titles, the payload reader, and the focus-session follow-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "break_lock.hpp"
#include "notify/notify.hpp"
#include "page/events.hpp"
#include "server/process.hpp"
#include "shell_fixture.hpp"

namespace {

using doravik_desktop_lib::page::dom_event_script;
using doravik_desktop_lib::notify::NotificationState;
using doravik_desktop_lib::notify::SessionClock;
using shell_fixture::Shell;

constexpr const char* kDesktopEvent = "doravik:desktop-event";

// The desktop events handed to the page so far. eval() only queues a script on the main thread, so
// an empty task queued behind it is run first: everything handed over before has then arrived.
std::vector<std::string> desktop_event_scripts(Shell& shell) {
  shell.backend().on_main([] {});
  std::vector<std::string> out;
  for (const auto& script : shell.main_window().scripts) {
    if (script.find(kDesktopEvent) != std::string::npos) out.push_back(script);
  }
  return out;
}

std::string focus_script(const std::string& quoted_session) {
  return "window.dispatchEvent(new CustomEvent(\"doravik:desktop-event\", { detail: {\"sessionId\":" + quoted_session +
         ",\"type\":\"focus-session\"} }));";
}

// Runs an event script in node against a stand-in window and gives what the listener received
// as its event's name and detail, or nothing when node is not available.
std::optional<fw::Json> run_in_node(const std::filesystem::path& dir, const std::string& script) {
  const char* node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) return std::nullopt;
  const auto script_file = dir / "event.js", out_file = dir / "received.json", runner = dir / "runner.js";
  std::ofstream(script_file, std::ios::binary) << script;
  std::ofstream(runner) << R"(const fs = require('fs');
class CustomEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } }
const window = { dispatchEvent(e) {
  fs.writeFileSync(process.argv[3], JSON.stringify({ name: e.type, detail: e.detail })); return true; } };
new Function('window', 'CustomEvent', fs.readFileSync(process.argv[2], 'utf8'))(window, CustomEvent);
)";
  auto child = doravik_desktop_lib::server::ServerProcess::spawn(
      node, {runner.string(), script_file.string(), out_file.string()}, {}, std::nullopt);
  if (!child) throw std::runtime_error(child.error());
  bool ended = shell_fixture::eventually([&] { return child->try_wait().value_or(true); }, std::chrono::seconds(20));
  if (!ended) {
    (void)child->signal(SIGKILL);  // the test fails below either way; the wait reaps what is left
    child->wait();
    throw std::runtime_error("node did not finish");
  }
  std::ifstream in(out_file);
  if (!in) throw std::runtime_error("node did not run the script: " + child->exit_status_text());
  return fw::Json::parse(in);
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.ok());
    state_ = shell_.app().state<NotificationState>();
    ASSERT_NE(state_, nullptr);
    in_background();
  }

  void in_foreground() { shell_.backend().set_window_flags("main", true, true, false); }
  void in_background() { shell_.backend().set_window_flags("main", false, false, false); }

  fw::headless::InvokeResult notify(fw::Json payload) {
    return shell_.invoke("send_desktop_notification", {{"payload", std::move(payload)}});
  }
  fw::headless::InvokeResult notify_session(const std::string& session) {
    return notify({{"kind", "turn-complete"}, {"title", ""}, {"body", "b"}, {"sessionId", session}});
  }
  std::optional<doravik_desktop_lib::notify::PendingFocusSession> pending() { return *state_->lock(); }
  void emit_at(SessionClock::time_point now) {
    shell_.backend().on_main([&] { doravik_desktop_lib::notify::emit_pending_focus_session_at(shell_.app(), now); });
  }

  Shell shell_;
  NotificationState* state_ = nullptr;
};

TEST(DomEventScript, FollowsTheTemplateWithSortedCompactDetail) {
  EXPECT_EQ(dom_event_script(kDesktopEvent, fw::Json{{"type", "open-console"}}),
            R"(window.dispatchEvent(new CustomEvent("doravik:desktop-event", { detail: {"type":"open-console"} }));)");
  fw::Json detail = {{"zeta", {{"b", 1}, {"a", nullptr}}}, {"Alpha", fw::Json::array({true, 2.5, -3})}, {"_", "\u00e9/"}};
  EXPECT_EQ(dom_event_script("a\"b\\c\n\x01\u00e9", detail),
            "window.dispatchEvent(new CustomEvent(\"a\\\"b\\\\c\\n\\u0001\u00e9\", { detail: "
            "{\"Alpha\":[true,2.5,-3],\"_\":\"\u00e9/\",\"zeta\":{\"a\":null,\"b\":1}} }));");
}

TEST_F(Notifications, ADetailWithQuoteBackslashAndLineBreakReachesThePageIntact) {
  const std::string session = "s\"1\\2\n3\t\x01\u00e9\u2028x</script>";
  ASSERT_EQ(notify_session("  " + session + " \n").json, "true");
  emit_at(pending()->shown_at);
  auto scripts = desktop_event_scripts(shell_);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], focus_script("\"s\\\"1\\\\2\\n3\\t\\u0001\u00e9\u2028x</script>\""));

  auto received = run_in_node(shell_.home().dir(), scripts[0]);
  if (!received) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ((*received)["name"], kDesktopEvent);
  EXPECT_EQ((*received)["detail"], (fw::Json{{"sessionId", session}, {"type", "focus-session"}}));

  // Any detail round-trips, control characters and nesting included.
  fw::Json detail = {{"text", std::string("q\"b\\n\nr\rt\tf\fb\bz\x1f")}, {"n", {1, {{"k", nullptr}}}}};
  auto direct = run_in_node(shell_.home().dir(), dom_event_script("x:\"y\"", detail));
  EXPECT_EQ((*direct)["name"], "x:\"y\"");
  EXPECT_EQ((*direct)["detail"], detail);
}

TEST_F(Notifications, TheFocusSessionWindowIsThreeHundredSecondsToTheNanosecond) {
  ASSERT_EQ(notify_session(" sess-a ").json, "true");
  auto shown = pending();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->session_id, "sess-a");
  emit_at(shown->shown_at + std::chrono::seconds(300));
  EXPECT_EQ(desktop_event_scripts(shell_), std::vector<std::string>{focus_script("\"sess-a\"")});
  emit_at(shown->shown_at + std::chrono::seconds(1));  // taken: a second focus raises nothing
  EXPECT_EQ(desktop_event_scripts(shell_).size(), 1u);

  ASSERT_EQ(notify_session("sess-b").json, "true");
  shown = pending();
  emit_at(shown->shown_at + std::chrono::seconds(300) + std::chrono::nanoseconds(1));
  EXPECT_EQ(desktop_event_scripts(shell_).size(), 1u) << "too late: not raised";
  EXPECT_FALSE(pending().has_value()) << "too late: and forgotten";
}

TEST_F(Notifications, GainingFocusRaisesTheRememberedSessionOnce) {
  ASSERT_EQ(notify_session("first").json, "true");
  ASSERT_EQ(notify_session("second").json, "true");
  in_foreground();
  EXPECT_EQ(notify_session("suppressed").json, "false");
  in_background();
  shell_.backend().simulate_focus("main", true);
  shell_.backend().simulate_focus("main", false);
  shell_.backend().simulate_focus("main", true);
  EXPECT_EQ(desktop_event_scripts(shell_), std::vector<std::string>{focus_script("\"second\"")});
}

TEST_F(Notifications, TheForegroundGateHoldsBackOnlyUnforcedNotificationsForAFocusedVisibleWindow) {
  struct Case {
    bool visible, focused, query_fails;
    fw::Json force;
    const char* answer;
  };
  const Case cases[] = {
      {true, true, false, nullptr, "false"}, {true, true, false, false, "false"},
      {true, true, false, true, "true"},     {true, false, false, nullptr, "true"},
      {false, false, false, nullptr, "true"}, {true, true, true, nullptr, "true"},
  };
  size_t shown = 0;
  for (const auto& c : cases) {
    state_->lock()->reset();
    shell_.backend().set_window_flags("main", c.visible, c.focused, false);
    shell_.backend().set_window_query_failure(c.query_fails ? std::optional<std::string>("no window manager")
                                                            : std::nullopt);
    fw::Json payload = {{"kind", "k"}, {"title", "T"}, {"body", "B"}, {"sessionId", "s"}};
    if (!c.force.is_null()) payload["force"] = c.force;
    auto answer = notify(payload);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, c.answer) << payload.dump() << " visible " << c.visible << " focused " << c.focused;
    bool let_through = std::string(c.answer) == "true";
    shown += let_through;
    EXPECT_EQ(pending().has_value(), let_through) << "a held-back notification remembers nothing";
  }
  shell_.backend().set_window_query_failure(std::nullopt);
  EXPECT_EQ(shell_.backend().notifications().size(), shown);
}

TEST_F(Notifications, ABlankTitleIsChosenByKindComparedExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"turn-complete", "Doravik \u2014 Turn complete"},
      {"handoff-complete", "Doravik \u2014 Quota handoff complete"},
      {"approval-needed", "Doravik \u2014 Approval needed"},
      {" turn-complete", "Doravik"},
      {"Turn-Complete", "Doravik"},
      {"", "Doravik"},
      {"other", "Doravik"},
  };
  for (auto [kind, title] : cases) {
    ASSERT_EQ(notify({{"kind", kind}, {"title", " \u3000\t"}, {"body", "  body text \n"}}).json, "true");
    auto last = shell_.backend().notifications().back();
    EXPECT_EQ(last.title, title) << "kind '" << kind << "'";
    EXPECT_EQ(last.body, "body text");
  }
  ASSERT_EQ(notify({{"kind", "turn-complete"}, {"title", "  Own title "}, {"body", ""}}).json, "true");
  EXPECT_EQ(shell_.backend().notifications().back().title, "Own title");
  EXPECT_EQ(shell_.backend().notifications().back().body, "");
}

TEST_F(Notifications, ThePayloadReaderAcceptsObjectsAndFiveElementArraysOnly) {
  const std::string prefix = "invalid args `payload` for command `send_desktop_notification`: ";
  struct Case {
    fw::Json payload;
    std::optional<std::string> error;  // nothing: accepted
  };
  const Case cases[] = {
      {{{"kind", "k"}, {"title", "t"}, {"body", "b"}, {"extra", {1, 2}}}, std::nullopt},
      {{{"kind", "k"}, {"title", "t"}, {"body", "b"}, {"sessionId", nullptr}, {"force", nullptr}}, std::nullopt},
      {fw::Json::array({"k", "t", "b", nullptr, nullptr}), std::nullopt},
      {fw::Json::array({"k", "t", "b", "session", true}), std::nullopt},
      {{{"title", "t"}}, "missing field `kind`"},
      {{{"kind", "k"}, {"body", "b"}}, "missing field `title`"},
      {{{"kind", "k"}, {"title", "t"}}, "missing field `body`"},
      {{{"kind", 5}, {"title", "t"}, {"body", "b"}}, "invalid type: integer `5`, expected a string"},
      {{{"kind", "k"}, {"title", "t"}, {"body", "b"}, {"force", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {{{"kind", "k"}, {"title", "t"}, {"body", "b"}, {"sessionId", 1.5}},
       "invalid type: floating point `1.5`, expected a string"},
      {fw::Json::array({"k", "t", "b"}),
       "invalid length 3, expected struct DesktopNotificationPayload with 5 elements"},
      {fw::Json::array(), "invalid length 0, expected struct DesktopNotificationPayload with 5 elements"},
      {fw::Json::array({"k", "t", "b", nullptr, nullptr, nullptr}),
       "invalid length 6, expected fewer elements in array"},
      {fw::Json::array({"k", nullptr, "b", nullptr, nullptr}), "invalid type: null, expected a string"},
      {"text", "invalid type: string \"text\", expected struct DesktopNotificationPayload"},
      {7, "invalid type: integer `7`, expected struct DesktopNotificationPayload"},
      {nullptr, "invalid type: null, expected struct DesktopNotificationPayload"},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    auto answer = notify(c.payload);
    if (!c.error) {
      EXPECT_TRUE(answer.ok) << c.payload.dump() << ": " << answer.json;
      ++accepted;
      continue;
    }
    EXPECT_FALSE(answer.ok) << c.payload.dump();
    EXPECT_EQ(answer.json, fw::Json(prefix + *c.error).dump()) << c.payload.dump();
  }
  EXPECT_EQ(shell_.backend().notifications().size(), accepted) << "a refused payload shows nothing";
  EXPECT_EQ(pending()->session_id, "session");

  auto missing = shell_.invoke("send_desktop_notification", fw::Json::object());
  EXPECT_EQ(missing.json, fw::Json("invalid args `payload` for command `send_desktop_notification`: command "
                                   "send_desktop_notification missing required key payload")
                              .dump());
}

TEST_F(Notifications, APluginFailureRejectsWithItsTextAndStillRemembersTheSession) {
  shell_.backend().set_notification_failure("notification server unreachable");
  auto answer = notify_session("failed-one");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"notification server unreachable\"");
  EXPECT_EQ(pending()->session_id, "failed-one");
}

TEST_F(Notifications, WithTheLockBrokenNotificationsWorkButNothingIsRemembered) {
  break_lock(*state_);
  ASSERT_EQ(notify_session("lost").json, "true");
  EXPECT_EQ(shell_.backend().notifications().size(), 1u);
  emit_at(SessionClock::now());
  shell_.backend().simulate_focus("main", true);
  EXPECT_TRUE(desktop_event_scripts(shell_).empty());
}

TEST_F(Notifications, ABlankSessionIdLeavesTheRememberedSessionAlone) {
  ASSERT_EQ(notify_session("kept").json, "true");
  ASSERT_EQ(notify_session(" \t ").json, "true");
  ASSERT_EQ(notify({{"kind", "k"}, {"title", "t"}, {"body", "b"}}).json, "true");
  EXPECT_EQ(pending()->session_id, "kept");
}

}  // namespace
