"""End-to-end tests of the menu-bar item: its exported menu as an indicator host reads it, the
classic tray icon in a real panel (tint2 under openbox), and the run's private directory."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for, wait_report  # noqa: E402

OWN_LINE = "[doravik-desktop] "


class TrayTest(harness.ShellTestCase):
    def run_dirs(self):
        return sorted(n for n in os.listdir(self.s.runtime) if n.startswith("fw-"))

    def wait_item(self, shell):
        return wait_for("the menu-bar item on the bus", lambda: (self.s.tray_items(pid=shell.pid) or [None])[0], 30)

    def wait_own_run_dir(self, shell):
        return wait_for("the run's private directory",
                        lambda: [d for d in self.run_dirs() if d.startswith(f"fw-{shell.pid}-")], 30)

    # ---------------------------------------------------------------------------------------
    def test_the_exported_menu_shows_labels_exactly_and_carries_quits_shortcut(self):
        port = harness.free_port()
        summary = "run_1 __init__ _"
        self.s.start_server(port, CONSOLE_SCENARIO="tray")
        http_json(port, "/api/scenarios/tray", method="POST", body=[
            {"name": "status", "cmd": "update_tray_status", "args": {"payload": {"summary": summary,
                                                                               "tooltip": "tip_1"}}}])
        shell = self.s.start_shell(port)
        item = self.wait_item(shell)
        report = wait_report(port, "tray")
        self.assertTrue(report["results"][0]["ok"], report)

        # The menu protocol reads "_" as the access-key marker and "__" as one underscore.
        want = summary.replace("_", "__")
        wait_for("the status line to change", lambda: self.s.tray_menu(item)[0][1].get("label") == want, 10)
        menu = self.s.tray_menu(item)
        labels = [props.get("label") for _, props in menu]
        self.assertEqual(labels, [want, None, "Show Doravik", "Open Console", "Check for Updates", None, "Quit"])
        self.assertEqual([props.get("type") for _, props in menu],
                         [None, "separator", None, None, None, "separator", None])
        self.assertFalse(menu[0][1]["enabled"])
        self.assertEqual(menu[6][1].get("shortcut"), [["Control", "q"]])
        self.assertTrue(all("shortcut" not in props for _, props in menu[:6]), menu)
        self.assertEqual(self.s.tray_property(item, "Title"), "tip_1")

        # Quit, chosen through the exported menu, ends the run and leaves nothing behind.
        self.assertEqual(len(self.wait_own_run_dir(shell)), 1)
        self.s.click_tray_menu(item, menu[6][0])
        self.assertEqual(shell.wait(20), 0, shell.output())
        self.assertEqual(self.run_dirs(), [])

    def test_runs_leave_no_private_directory_and_a_start_removes_what_killed_runs_left(self):
        port = harness.free_port()
        self.s.start_server(port)
        # What a killed run left, beside things that only look like it.
        dead = subprocess_pid_that_ended()
        stale = os.path.join(self.s.runtime, f"fw-{dead}-aB3xYz")
        os.mkdir(stale, 0o700)
        with open(os.path.join(stale, "dev.doravik.desktop-symbolic.svg"), "w") as f:
            f.write("<svg/>")
        alive = os.path.join(self.s.runtime, f"fw-{os.getpid()}-aB3xYz")  # a run that still runs
        os.mkdir(alive, 0o700)
        outside = os.path.join(self.s.dir, "outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "kept"), "w") as f:
            f.write("x")
        link = os.path.join(self.s.runtime, f"fw-{dead}-liNk00")
        os.symlink(outside, link)

        first = self.s.start_shell(port)
        self.wait_item(first)
        own = self.wait_own_run_dir(first)
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.isdir(alive))
        self.assertTrue(os.path.islink(link))
        self.assertTrue(os.path.exists(os.path.join(outside, "kept")))
        os.rmdir(alive)
        os.unlink(link)

        # A second launch hands over to the first and ends without a directory of its own.
        second = self.s.start_shell(port)
        self.assertEqual(second.wait(20), 0, second.output())
        self.assertEqual(self.run_dirs(), own)

        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait(20), 0, first.output())
        self.assertEqual(self.run_dirs(), [])

    def test_with_a_panel_a_start_prints_nothing_but_its_own_lines(self):
        # The panel before the shell, and the panel coming up while the shell already runs.
        for order in ("panel first", "panel later"):
            with self.subTest(order=order):
                port = harness.free_port()
                started = [self.s.start_server(port)]
                try:
                    if order == "panel first":
                        started.append(self.s.start_panel())
                    shell = self.s.start_shell(port)
                    started.append(shell)
                    item = self.wait_item(shell)
                    wait_for("the Connected status", lambda: "Connected" in self.s.tray_property(item, "Title"), 30)
                    if order == "panel later":
                        started.append(self.s.start_panel())
                    wait_for("the panel to embed the tray icon", lambda: self.s.tray_icon_geometry(shell.pid), 20)
                    time.sleep(2)  # what GTK would complain about comes with the embedding's events
                    shell.signal(signal.SIGTERM)
                    self.assertEqual(shell.wait(20), 0, shell.output())
                    lines = [ln for ln in shell.output().splitlines() if ln.strip()]
                    self.assertEqual([ln for ln in lines if not ln.startswith(OWN_LINE)], [])
                finally:
                    for p in reversed(started):
                        p.stop()

    def test_the_tray_icon_shows_on_dark_and_light_panels(self):
        for background in ((0x20, 0x20, 0x20), (0xe0, 0xe0, 0xe0)):
            with self.subTest(background=background):
                port = harness.free_port()
                started = [self.s.start_server(port)]
                try:
                    started.append(self.s.start_panel("#%02x%02x%02x" % background))
                    shell = self.s.start_shell(port)
                    started.append(shell)
                    x, y, w, h = wait_for("the panel to embed the tray icon",
                                          lambda: self.s.tray_icon_geometry(shell.pid), 30)

                    def contrast():
                        shot = self.s.screenshot("tray-%02x" % background[0])
                        self.assertEqual(harness.pixel(shot, harness.SCREEN_W - 2, 20), background)
                        # Pixels of the icon that stand out clearly from the panel.
                        return sum(1 for px in harness.pixels(shot, x, y, w, h)
                                   if max(abs(a - b) for a, b in zip(px, background)) > 96)
                    # The mark's lines around its glyph cover well over 5 % of the icon.
                    wait_for("the icon to stand out from the panel", lambda: contrast() > w * h // 20, 10,
                             interval=1)
                finally:
                    for p in reversed(started):
                        p.stop()


def subprocess_pid_that_ended():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


if __name__ == "__main__":
    unittest.main()
