// Window, run and second-instance events of the shell on the headless backend.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/events.hpp"
#include "notify/notify.hpp"
#include "seams_fixture.hpp"
#include "shell_fixture.hpp"

namespace {

using doravik_desktop_lib::QuitState;
using doravik_desktop_lib::notify::NotificationState;
using doravik_desktop_lib::notify::PendingFocusSession;
using doravik_desktop_lib::notify::SessionClock;
using shell_fixture::Shell;

// The whole script, key order included. Tests that also count the shorter "focus-session" would
// notice a second script of a different form.
constexpr const char* kFocusScript =
    R"(window.dispatchEvent(new CustomEvent("doravik:desktop-event", { detail: {"sessionId":"s-1","type":"focus-session"} }));)";

// Puts a session in the pending slot directly, stamped with the present time, so a test needs no
// real notification. The lock is a temporary and is released at the end of the statement.
void remember_session(fw::AppHandle app, const std::string& id) {
  *app.state<NotificationState>()->lock() = PendingFocusSession{id, SessionClock::now()};
}

TEST(ShellEvents, ClosingTheMainWindowOnlyHidesItUntilQuitIsChosen) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  ASSERT_TRUE(shell.main_window().visible);

  // Quit has not been chosen yet, so this request may only hide the window.
  shell.backend().simulate_close_request("main");
  auto window = shell.main_window();
  EXPECT_TRUE(window.exists);
  EXPECT_FALSE(window.destroyed);
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(shell.harness().exit_code().has_value()) << "the application must go on";

  // A second close of the hidden window is hidden again, not destroyed.
  shell.backend().simulate_close_request("main");
  EXPECT_TRUE(shell.main_window().exists);

  // This flag is the only difference between the next close request and the two before it, so it
  // alone decides between hiding and destroying.
  shell.app().state<QuitState>()->quit_requested = true;
  shell.backend().simulate_close_request("main");
  EXPECT_TRUE(shell.main_window().destroyed);
  // The last window gone ends the application through the normal exit path.
  ASSERT_TRUE(shell.backend().wait_stopped());
  // Closing the last window is a normal end, so the exit code is 0.
  EXPECT_EQ(shell.harness().stop(), 0);
}

TEST(ShellEvents, GainingFocusSendsTheRememberedSessionOnceAndLosingFocusKeepsIt) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  remember_session(shell.app(), "s-1");

  // Losing focus comes first, while the session is still pending: it must neither send the session
  // nor use it up, or the gain below would have nothing to send.
  shell.backend().simulate_focus("main", false);
  EXPECT_EQ(shell_fixture::scripts_containing(shell.main_window(), "focus-session"), 0u);

  shell.backend().simulate_focus("main", true);
  shell.backend().simulate_focus("main", false);
  // The second gain finds nothing pending, so the count stays at 1.
  shell.backend().simulate_focus("main", true);
  auto window = shell.main_window();
  EXPECT_EQ(shell_fixture::scripts_containing(window, "focus-session"), 1u);
  // Together with the count above, this shows that the one script sent is exactly the expected
  // one.
  EXPECT_EQ(shell_fixture::scripts_containing(window, kFocusScript), 1u);
}

TEST(ShellEvents, ReopenBringsTheWindowForwardAndFollowsUpEvenWhenWindowsAreVisible) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  // Starts from a hidden, unfocused and minimized window, so each of the three checks below needs
  // a real change.
  shell.backend().set_window_flags("main", false, false, true);
  remember_session(shell.app(), "s-1");
  shell.backend().simulate_reopen(false);
  auto window = shell.main_window();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_FALSE(window.minimized);
  EXPECT_EQ(shell_fixture::scripts_containing(window, kFocusScript), 1u);

  // Now visible but without focus: the reopen must still act when told that windows are showing.
  shell.backend().set_window_flags("main", true, false, false);
  shell.backend().simulate_reopen(true);
  // The variable holds a copy of the earlier state, so it has to be fetched again after each
  // event.
  window = shell.main_window();
  EXPECT_TRUE(window.focused);
  EXPECT_EQ(shell_fixture::scripts_containing(window, "focus-session"), 1u) << "a session is followed up once";
}

TEST(ShellEvents, ANotificationClickBringsTheHiddenWindowForwardAndFollowsUpOnce) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  shell.backend().set_window_flags("main", false, false, true);
  remember_session(shell.app(), "s-1");
  // The click passes no session id; the one to follow up comes from the pending slot filled above.
  shell.backend().simulate_notification_click();
  auto window = shell.main_window();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_FALSE(window.minimized);
  EXPECT_EQ(shell_fixture::scripts_containing(window, kFocusScript), 1u);

  // The focus the click gave does not report the session a second time.
  shell.backend().simulate_focus("main", true);
  // A further click with an empty slot must not repeat the old session.
  shell.backend().simulate_notification_click();
  EXPECT_EQ(shell_fixture::scripts_containing(shell.main_window(), "focus-session"), 1u);
}

TEST(ShellEvents, SecondLaunchRestoresShowsAndFocusesAMinimizedWindow) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  shell.backend().set_window_flags("main", false, false, true);
  shell.backend().simulate_second_launch({"doravik-desktop", "--whatever", "https://example.com"}, "/tmp");
  // Polls instead of checking once, since the window may come forward only after the simulated
  // launch has returned. Each round reads the window state afresh.
  EXPECT_TRUE(shell_fixture::eventually([&] {
    auto w = shell.main_window();
    return w.visible && w.focused && !w.minimized;
  }));
  EXPECT_FALSE(shell.main_window().presented_for_launch) << "a launch without an activation hands none over";
}

TEST(ShellEvents, ASecondLaunchsActivationGoesWithTheWindowItBringsForward) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  shell.backend().set_window_flags("main", false, false, false);
  // The last argument carries the startup id and the activation token, in that order; both must
  // arrive at the window unchanged.
  shell.backend().simulate_second_launch({"doravik-desktop"}, "/tmp", {"launcher-3-host-doravik-0_TIME99", "tok"});
  // Waits for the focus first, so that the activation is read after the window has come forward.
  ASSERT_TRUE(shell_fixture::eventually([&] { return shell.main_window().focused; }));
  auto presented = shell.main_window().presented_for_launch;
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->startup_id, "launcher-3-host-doravik-0_TIME99");
  EXPECT_EQ(presented->activation_token, "tok");
}

TEST(ShellEvents, ShowMainWindowWithoutAWindowDoesNothing) {
  Shell shell;
  ASSERT_TRUE(shell.ok());
  shell.app().state<QuitState>()->quit_requested = true;
  shell.backend().on_main([&] {
    auto w = shell.app().window("main");
    // A failed ASSERT returns from this lambda only, not from the test around it.
    ASSERT_TRUE(w);
    (void)w->destroy();
  });
  fw::AppHandle app = shell.app();
  // Both calls look for a main window that is gone. They must return normally and must not bring
  // up a new visible one.
  doravik_desktop_lib::show_main_window(app);
  doravik_desktop_lib::on_second_instance(app, {}, "");
  EXPECT_FALSE(shell.main_window().visible);
}

TEST(ShellEvents, AnExitRequestGoesAheadAndStopsTheServerTheShellHolds) {
  // Stays empty if the Exit event is never seen, which the final comparison with true tells apart
  // from a child already gone. It and pid are declared outside the block because the hook refers
  // to them for as long as the shell lives.
  std::optional<bool> child_alive_at_exit;
  pid_t pid = -1;
  {
    // The hook reads pid when the event comes, not when it is created, so it sees the value
    // assigned further down.
    Shell shell({.hook = [&](fw::AppHandle&, const fw::RunEvent& ev) {
      if (ev.kind == fw::RunEventKind::Exit) child_alive_at_exit = shell_fixture::process_exists(pid);
    }});
    ASSERT_TRUE(shell.ok());
    pid = shell_fixture::hold_server_child(shell.app(), "exec sleep 30");
    ASSERT_GT(pid, 0);
    shell.backend().simulate_exit_request(0);
    ASSERT_TRUE(shell.backend().wait_stopped());
    EXPECT_EQ(shell.harness().stop(), 0);
    // The child is alive when the hook sees Exit and gone after the stop, which places the
    // stopping between the two.
    EXPECT_EQ(child_alive_at_exit, true) << "the server is stopped by the exit event itself";
    EXPECT_FALSE(shell_fixture::process_exists(pid)) << "the child was stopped and reaped";
  }
  shell_fixture::reap(pid);
}

TEST(ShellEvents, ALostDisplayStopsTheServerTheShellHoldsAndEndsNonZero) {
  std::vector<fw::RunEvent> events;
  pid_t pid = -1;
  auto clock = std::make_shared<seams_fixture::TestClock>();
  {
    // ExitRequested is recorded as well, so that an unexpected one would show up in the count at
    // the end.
    shell_fixture::Options options{.hook = [&](fw::AppHandle&, const fw::RunEvent& ev) {
      if (ev.kind == fw::RunEventKind::ExitRequested || ev.kind == fw::RunEventKind::Exit) events.push_back(ev);
    }};
    // Must be set before the options are moved into the shell. The test keeps its own share of the
    // clock to move it forward.
    options.supervision.clock = clock;
    Shell shell(std::move(options));
    ASSERT_TRUE(shell.ok());
    // Ignores SIGTERM: the stop waits out its grace period (on the shell's clock) and kills it.
    pid = shell_fixture::hold_server_child(shell.app(), "trap '' TERM; while :; do sleep 0.05; done");
    ASSERT_GT(pid, 0);
    // Has to run before the display is lost: the call below stays in the stop until the grace
    // period passes, and only this thread advances the clock by those 3 seconds.
    std::thread grace = seams_fixture::advance_once_waited(clock, std::chrono::seconds(3));
    shell.backend().simulate_display_lost(1);
    grace.join();
    // By the time the backend would end the process, the server is gone.
    EXPECT_FALSE(shell_fixture::process_exists(pid)) << "the child was stopped and reaped";
    ASSERT_TRUE(shell.backend().wait_stopped());
    // The code given to the lost display, 1, comes back as the exit code.
    EXPECT_EQ(shell.harness().stop(), 1);
  }
  // Counted after the shell is destroyed, so an extra event sent during its teardown would be
  // caught too.
  ASSERT_EQ(events.size(), 1u) << "only the Exit event, once";
  EXPECT_EQ(events[0].kind, fw::RunEventKind::Exit);
  EXPECT_TRUE(events[0].display_lost);
  EXPECT_EQ(events[0].exit_code, 1);
  shell_fixture::reap(pid);
}

}  // namespace
