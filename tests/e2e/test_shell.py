"""End-to-end tests of the real shell binary: window, bridge, single instance, exit path, window
state and notifications. Each test runs in its own Session (X display, D-Bus, dunst, HOME)."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import HarnessError, http_json, wait_for, wait_report  # noqa: E402

BACKGROUND = (13, 17, 17)  # #0d1111
NOT_LOCAL = ("Only localhost, loopback, or private LAN hosts are allowed (for example 127.0.0.1:4141, "
             "localhost:4141, or 192.168.x.x:4141).")
TOP_FRAME_ONLY = "command calls are accepted only from the window's top-level page"


class ShellTest(harness.ShellTestCase):
    def assert_close_colour(self, got, want, tolerance=3):
        self.assertTrue(all(abs(a - b) <= tolerance for a, b in zip(got, want)), f"colour {got}, wanted {want}")

    # ---------------------------------------------------------------------------------------
    def test_window_opens_on_the_start_page_with_the_dark_background(self):
        port = harness.free_port()
        # The shell launches the example server, which stays unhealthy: the start page remains.
        shell = self.s.start_shell(port, CONSOLE_HEALTH_DELAY_MS=600000)
        wid = self.s.main_window(shell)
        g = wait_for("the window to be mapped", lambda: self.s.geometry(wid)["mapped"] and self.s.geometry(wid), 20)
        self.assertEqual((g["width"], g["height"]), (1440, 900))
        self.assertEqual((g["x"], g["y"]), ((harness.SCREEN_W - 1440) // 2, (harness.SCREEN_H - 900) // 2))
        hints = self.s.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"])
        self.assertIn("minimum size: 960 by 640", hints)
        wait_for("the window to take the focus", lambda: self.s.focused_window() == wid, 10)

        x, y, w, h = g["x"], g["y"], g["width"], g["height"]
        # The page itself: the title and status text are light on the dark background.
        shot = wait_for("the start page to paint", lambda: (lambda p: harness.bright_fraction(
            p, x + w // 2 - 250, y + h // 2 - 120, 500, 240) > 0.003 and p)(self.s.screenshot("start-page")), 40,
            interval=1)
        for px, py in ((x + 8, y + h - 8), (x + w - 8, y + h - 8), (x + 8, y + 60)):
            self.assert_close_colour(harness.pixel(shot, px, py), BACKGROUND)
        self.assert_close_colour(harness.pixel(shot, 10, 10), (0, 0, 0))  # the bare X root around it

    def test_command_answers_and_rejections_reach_the_page_unchanged(self):
        # Once through the command scheme, once through the script-message fallback (a content
        # security policy that blocks the command scheme).
        for route, extra in (("scheme", {}), ("fallback", {"CONSOLE_CSP": "strict"})):
            with self.subTest(route=route):
                port = harness.free_port()
                server = self.s.start_server(port, CONSOLE_SCENARIO="bridge", **extra)
                shell = self.s.start_shell(port)
                report = wait_report(port, "bridge")
                self.assertEqual(report["bridge"], "object")
                self.assertEqual(report["invoke"], "function")
                if route == "fallback":
                    self.assertTrue(any(v.startswith("fwipc") for v in report["cspViolations"]), report)
                else:
                    self.assertEqual(report["cspViolations"], [])
                r = {x["name"]: x for x in report["results"]}

                self.assertTrue(r["status"]["ok"], r["status"])
                self.assertEqual(r["status"]["value"]["state"], "ready")
                self.assertEqual(r["status"]["value"]["port"], port)
                self.assertEqual(r["distribution"], {"name": "distribution", "cmd": "get_desktop_distribution",
                                                     "ok": True, "value": "direct"})
                for name, text in (("bad-endpoint", NOT_LOCAL), ("quote", "Server endpoint cannot contain spaces."),
                                   ("unknown", "Command no_such_command not found"),
                                   ("bytes", "Command no_such_bytes_command not found")):
                    self.assertFalse(r[name]["ok"], r[name])
                    self.assertEqual(r[name]["errorType"], "string", r[name])
                    self.assertEqual(r[name]["error"], text)

                # A frame of another origin gets no bridge, and its direct request is refused.
                frame = r["frame"]["value"]
                self.assertEqual(frame["bridge"], "undefined")
                self.assertEqual(frame.get("status"), 400, frame)
                self.assertEqual(json.loads(frame["text"]), TOP_FRAME_ONLY)

                # The menu-bar item was built, and its tooltip follows the status.
                wait_for("the menu-bar item's tooltip to name the server",
                         lambda: any(f"127.0.0.1:{port}" in t for t in self.s.tray_titles()), 10)
                self.assertNotIn("tray setup error", shell.output())

                shell.stop()
                server.stop()

    def test_second_launch_hands_over_and_brings_the_window_forward(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        first = self.s.start_shell(port)
        wid = self.s.main_window(first)
        wait_report(port, "none")
        wait_for("the window to take the focus", lambda: self.s.focused_window() == wid, 10)
        before = self.s.geometry(wid)

        # The global shortcut hides the focused window.
        self.s.key("ctrl+shift+s")
        wait_for("the shortcut to hide the window", lambda: not self.s.geometry(wid)["mapped"], 10)

        second = self.s.start_shell(port)
        self.assertEqual(second.wait(30), 0, second.output())
        self.assertTrue(first.running())
        wait_for("the first window to be shown", lambda: self.s.geometry(wid)["mapped"], 10)
        wait_for("the first window to be focused", lambda: self.s.focused_window() == wid, 10)
        self.assertEqual([w[0] for w in self.s.toplevels()], [wid], "the second launch opened no window")
        after = self.s.geometry(wid)
        self.assertEqual((after["x"], after["y"]), (before["x"], before["y"]))
        # The page survived hiding: still the Console, which reported exactly once.
        self.assertEqual(len(http_json(port, "/api/reports")), 1)

    def test_pressing_on_a_drag_region_moves_the_window(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        shell = self.s.start_shell(port)
        wid = self.s.main_window(shell)
        wait_report(port, "none")
        start = self.s.geometry(wid)

        def drag(x, y, dx, dy):
            self.s.run(["xdotool", "mousemove", str(x), str(y)])
            time.sleep(0.2)
            self.s.run(["xdotool", "mousedown", "1"])
            time.sleep(0.3)  # the page reports the press to the shell before the pointer moves
            for i in range(1, 11):
                self.s.run(["xdotool", "mousemove", str(x + dx * i // 10), str(y + dy * i // 10)])
                time.sleep(0.03)
            time.sleep(0.2)
            self.s.run(["xdotool", "mouseup", "1"])
            time.sleep(0.5)
            g = self.s.geometry(wid)
            return g["x"], g["y"]

        # The Console's header strip carries data-fw-drag-region.
        moved = drag(start["x"] + 300, start["y"] + 18, 200, 100)
        self.assertEqual(moved, (start["x"] + 200, start["y"] + 100))
        # A press on the page below it selects text or clicks; the window stays put.
        self.assertEqual(drag(moved[0] + 300, moved[1] + 300, 150, 80), moved)

    def test_a_launch_after_a_crash_recovers_the_stale_socket(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        crashed = self.s.start_shell(port)
        self.s.main_window(crashed)
        sock = os.path.join(self.s.runtime, "dev.doravik.desktop", "instance.sock")
        self.assertTrue(os.path.exists(sock))
        self.assertEqual(os.stat(os.path.dirname(sock)).st_mode & 0o777, 0o700)
        crashed.signal(signal.SIGKILL)
        crashed.wait(10)
        wait_for("the crashed window to go", lambda: not self.s.toplevels(), 10)
        self.assertTrue(os.path.exists(sock), "a killed instance leaves its socket behind")

        again = self.s.start_shell(port)
        self.s.main_window(again)
        self.assertTrue(again.running(), again.output())

    def test_sigterm_runs_the_exit_path_and_the_geometry_is_restored(self):
        port = harness.free_port()
        shell = self.s.start_shell(port, CONSOLE_SCENARIO="none")  # the shell launches the server
        wid = self.s.main_window(shell)
        wait_report(port, "none")
        server_pid = http_json(port, "/api/info")["pid"]

        self.s.run(["xdotool", "windowmove", str(wid), "100", "60"])
        self.s.run(["xdotool", "windowsize", str(wid), "1100", "720"])
        wait_for("the move and resize", lambda: (lambda g: (g["x"], g["y"], g["width"], g["height"]))(
            self.s.geometry(wid)) == (100, 60, 1100, 720), 10)
        time.sleep(0.5)  # let GTK take in the configure events

        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        # The exit event stopped the server that the shell had launched.
        wait_for("the managed server to stop", lambda: not harness.pid_alive(server_pid), 10)
        with open(self.s.window_state_file()) as f:
            saved = json.load(f)["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (100, 60, 1100, 720), saved)
        self.assertFalse(saved["maximized"])
        wait_for("the old window to go", lambda: not self.s.toplevels(), 10)

        again = self.s.start_shell(port, CONSOLE_SCENARIO="none")
        wid = self.s.main_window(again)
        g = wait_for("the restored window", lambda: self.s.geometry(wid)["mapped"] and self.s.geometry(wid), 20)
        self.assertEqual((g["x"], g["y"], g["width"], g["height"]), (100, 60, 1100, 720))
        self.assertTrue(again.running(), again.output())

    def test_a_position_no_monitor_shows_is_dropped_and_an_oversized_window_fits_the_screen(self):
        # As if the window had last been on a second, larger monitor that is now unplugged.
        os.makedirs(os.path.dirname(self.s.window_state_file()))
        with open(self.s.window_state_file(), "w") as f:
            json.dump({"main": {"x": 2500, "y": 1300, "width": 2560, "height": 1440, "maximized": False,
                                "fullscreen": False}}, f)
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        shell = self.s.start_shell(port)
        wid = self.s.main_window(shell)
        g = wait_for("the window's final size", lambda: (lambda g: g["width"] <= harness.SCREEN_W and g)(
            self.s.geometry(wid)), 10)
        self.assertEqual((g["width"], g["height"]), (harness.SCREEN_W, harness.SCREEN_H))
        self.assertEqual((g["x"], g["y"]), (0, 0))  # centred: the screen holds exactly the window

    def test_a_notification_appears_in_the_notification_history(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="notify")
        self.s.start_shell(port)
        report = wait_report(port, "notify")
        result = report["results"][0]
        self.assertEqual((result["ok"], result.get("value")), (True, True), result)

        def history():
            self.s.run(["dunstctl", "close-all"])
            data = json.loads(self.s.run(["dunstctl", "history"]))["data"][0]
            return [(n["summary"]["data"], n["body"]["data"], n["appname"]["data"]) for n in data]
        entries = wait_for("the notification in dunst's history", history, 15)
        self.assertEqual(len(entries), 1, entries)
        summary, body, app = entries[0]
        self.assertEqual(summary, "Build finished")
        self.assertEqual(app, "Doravik")
        # dunst interprets markup, so the shell sent the text escaped: what the user reads is
        # exactly what the page sent.
        self.assertEqual(body, "Tests &lt;b&gt;passed&lt;/b&gt; &amp; &quot;all&quot; green")


if __name__ == "__main__":
    unittest.main()
