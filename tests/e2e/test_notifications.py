"""End-to-end tests of desktop notifications on the real shell binary under Xvfb: a hung or
flooded notification server holds neither the answers nor the window, and a click on a
notification brings the window forward with the session it named."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for, wait_report  # noqa: E402
from test_events import press_close_button  # noqa: E402

# A generous bound for "answers at once": today's answers take milliseconds.
ANSWER_BOUND_MS = 1000


def notification(title, **extra):
    payload = {"kind": "turn-complete", "title": title, "body": "Tests <b>passed</b> & done", "force": True}
    payload.update(extra)
    return {"payload": payload}


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def dunst_history(session):
    """(summary, body) of every notification dunst has shown, after closing those still open."""
    session.run(["dunstctl", "close-all"])
    data = json.loads(session.run(["dunstctl", "history"]))["data"][0]
    return [(n["summary"]["data"], n["body"]["data"]) for n in data]


class NotificationDeliveryTest(harness.ShellTestCase):
    def test_a_hung_notification_server_holds_neither_the_answers_nor_other_commands(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="hung")
        hung = [f"Hung {i}" for i in range(5)]
        steps = [{"name": "warm", "cmd": "send_desktop_notification", "args": notification("Warm")},
                 {"gate": "stopped"}]
        steps += [{"name": t, "cmd": "send_desktop_notification", "args": notification(t), "timed": True} for t in hung]
        steps += [{"name": "status", "cmd": "get_server_status", "args": {}, "timed": True}]
        http_json(port, "/api/scenarios/hung", method="POST", body=steps)
        self.s.start_shell(port)

        # A first notification while the server is healthy, so the shell knows it; then it hangs.
        warm = ("Warm", "Tests &lt;b&gt;passed&lt;/b&gt; &amp; done")  # escaped: dunst reads markup
        wait_for("the first notification in dunst's history", lambda: warm in dunst_history(self.s), 30)
        pid = self.s.notification_server_pid()
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(resume, pid)
        http_json(port, "/api/gates/stopped", method="POST", body={})

        report = wait_report(port, "hung")
        r = {x["name"]: x for x in report["results"]}
        for name in hung + ["status"]:
            self.assertTrue(r[name]["ok"], r[name])
            self.assertLess(r[name]["elapsedMs"], ANSWER_BOUND_MS, r[name])
        self.assertEqual([r[t]["value"] for t in hung], [True] * len(hung))
        self.assertEqual(r["status"]["value"]["state"], "ready")

        # Delivery went on without anyone waiting: once the server runs again, it shows them all.
        resume(pid)
        shown = wait_for("the notifications sent while the server hung", lambda: (lambda titles: all(
            t in titles for t in hung) and titles)([s for s, _ in dunst_history(self.s)]), 40)
        self.assertEqual(sorted(t for t in shown if t.startswith("Hung")), hung)


class NotificationFloodTest(harness.ShellTestCase):
    # A healthy server that takes 10 ms to answer each notification, as a desktop shell may.
    NOTIFICATION_SERVER = "fake"
    FAKE_NOTIFICATIONS_ARGS = ("--delay-ms", "10")

    def test_a_flood_of_notifications_keeps_other_commands_answering(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="flood")
        steps = [{"name": "flood", "cmd": "send_desktop_notification", "args": notification("Flood"), "repeat": 300,
                  "background": True},
                 {"name": "status", "cmd": "get_server_status", "args": {}, "timed": True}]
        http_json(port, "/api/scenarios/flood", method="POST", body=steps)
        self.s.start_shell(port)
        report = wait_report(port, "flood", timeout=90)
        r = {x["name"]: x for x in report["results"]}
        self.assertTrue(r["status"]["ok"], r["status"])
        self.assertLess(r["status"]["elapsedMs"], ANSWER_BOUND_MS, r["status"])
        calls = r["flood"]["calls"]
        self.assertEqual(len(calls), 300)
        self.assertEqual([c for c in calls if not (c["ok"] and c["value"] is True)], [])
        wait_for("every notification at the server", lambda: len(self.s.notify_calls()) == 300, 30)


class NoNotificationServiceTest(harness.ShellTestCase):
    NOTIFICATION_SERVER = "none"

    def test_without_a_bus_or_a_notification_service_the_page_is_told_at_once(self):
        cases = (("no service", {}, "no notification service is running on the session bus"),
                 ("no bus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.s.dir, "no-bus")},
                  "cannot reach the session bus: "))
        for name, env, error in cases:
            with self.subTest(name):
                port = harness.free_port()
                self.s.start_server(port, CONSOLE_SCENARIO="refused")
                steps = [{"name": "notify", "cmd": "send_desktop_notification", "args": notification("Nobody"),
                          "timed": True}]
                http_json(port, "/api/scenarios/refused", method="POST", body=steps)
                shell = self.s.start_shell(port, **env)
                try:
                    result = wait_report(port, "refused")["results"][0]
                finally:
                    shell.stop()  # the next case's shell must not hand over to this one
                self.assertFalse(result["ok"], result)
                self.assertEqual(result["errorType"], "string", result)
                self.assertTrue(result["error"].startswith(error), result)
                self.assertLess(result["elapsedMs"], ANSWER_BOUND_MS, result)


class NotificationClickTest(harness.ShellTestCase):
    NOTIFICATION_SERVER = "fake"

    def test_a_click_on_a_notification_brings_the_hidden_window_forward_with_its_session(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="click")
        steps = [{"gate": "hidden"},
                 {"name": "notify", "cmd": "send_desktop_notification",
                  "args": {"payload": {"kind": "approval-needed", "title": " ", "body": "Allow <rm>?",
                                       "sessionId": "  s-42 "}}},
                 {"name": "focus", "waitEvent": "focus-session", "timeoutMs": 60000}]
        http_json(port, "/api/scenarios/click", method="POST", body=steps)
        shell = self.s.start_shell(port)
        wid = self.s.main_window(shell)
        self.wait_shown_and_focused(wid, "at start")
        press_close_button(self.s.display, wid)
        wait_for("the close button to hide the window", lambda: not self.mapped(wid), 10)
        http_json(port, "/api/gates/hidden", method="POST", body={})

        call = wait_for("the shell's Notify call", lambda: self.s.notify_calls(), 30)[0]
        self.assertEqual((call["app_name"], call["summary"], call["body"]),
                         ("Doravik", "Doravik \u2014 Approval needed", "Allow <rm>?"))  # no body-markup here
        self.assertEqual(call["actions"][0], "default")
        self.assertEqual(len(call["actions"]), 2, call["actions"])  # the action and its label
        self.assertEqual(call["hints"].get("desktop-entry"), "dev.doravik.desktop")
        self.assertEqual(call["app_icon"], "dev.doravik.desktop")

        # The same signal from another bus client is not a click on our notification.
        self.s.run(["gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications", "--signal",
                    "org.freedesktop.Notifications.ActionInvoked", str(call["id"]), "default"])
        time.sleep(1.5)
        self.assertFalse(self.mapped(wid), "a signal from another sender brought the window forward")

        self.s.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                    "/org/freedesktop/Notifications", "--method", "dev.doravik.test.FakeNotifications.Invoke",
                    str(call["id"]), "default"])
        self.wait_shown_and_focused(wid, "the click")
        report = wait_report(port, "click")
        r = {x["name"]: x for x in report["results"]}
        self.assertEqual((r["notify"]["ok"], r["notify"]["value"]), (True, True), r["notify"])
        self.assertTrue(r["focus"]["ok"], report)
        self.assertEqual(r["focus"]["value"], {"sessionId": "s-42", "type": "focus-session"})
        self.assertEqual([e for e in report["events"] if e.get("type") == "focus-session"], [r["focus"]["value"]])


if __name__ == "__main__":
    unittest.main()
