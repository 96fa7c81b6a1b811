"""End-to-end tests of the start page in the real window: it shows the failure of a server that
ends at once, with its Retry button; a click on Retry after a healthy server has come up moves the
window on to the Console; and its strip over the hidden title bar moves the window."""

import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for, wait_report  # noqa: E402

GREEN = (16, 185, 129)  # #10b981: the Retry button and the healthy dot
RED = (239, 68, 68)  # #ef4444: the dot of the error state


def read_region(png, x, y, w, h):
    """The pixels of a rectangle of a screenshot, as rows of (r, g, b)."""
    ppm = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "ppm:-"],
                         capture_output=True, timeout=30, check=True).stdout
    # Binary PPM: "P6", width, height, maximum value, then the samples.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    pos += 1
    width, height = int(fields[1]), int(fields[2])
    data = ppm[pos:pos + width * height * 3]
    return [[struct.unpack_from("BBB", data, (row * width + col) * 3) for col in range(width)]
            for row in range(height)]


def near(px, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(px, colour))


def find_run(rows, colour, min_len):
    """The centre (x, y) of the longest horizontal run of `colour` at least min_len long."""
    best = None
    for y, row in enumerate(rows):
        run = 0
        for x, px in enumerate(row + [(0, 0, 0)]):
            if near(px, colour):
                run += 1
                continue
            if run >= min_len and (best is None or run > best[0]):
                best = (run, x - run // 2, y)
            run = 0
    return None if best is None else (best[1], best[2])


def count(rows, colour):
    return sum(1 for row in rows for px in row if near(px, colour, 30))


class StartPageTest(harness.ShellTestCase):
    def _start_shell_whose_server_fails(self):
        """The shell on a free port with a server entry that ends at once: its own launch fails,
        and no test reaches npx. Gives the port and the main window."""
        port = harness.free_port()
        entry = os.path.join(self.s.dir, "exits.js")
        with open(entry, "w") as f:
            f.write("process.exit(3);\n")
        shell = self.s.start_shell(port, DORAVIK_SERVER_ENTRY=entry)
        return port, self.s.main_window(shell)

    def test_the_failure_and_retry_then_the_console_once_the_server_is_healthy(self):
        port, wid = self._start_shell_whose_server_fails()
        g = wait_for("the window to be mapped", lambda: self.s.geometry(wid)["mapped"] and self.s.geometry(wid), 20)
        x, y, w, h = g["x"], g["y"], g["width"], g["height"]

        # The page's centre column: mark, title, status line, error box and Retry button.
        cx, cy, cw, ch = x + w // 2 - 260, y + h // 2 - 200, 520, 400

        def error_state():
            shot = self.s.screenshot("start-page-error")
            rows = read_region(shot, cx, cy, cw, ch)
            button = find_run(rows, GREEN, 80)
            return (shot, rows, button) if count(rows, RED) >= 12 and button else None

        shot, rows, button = wait_for("the start page's error state with the red dot and Retry", error_state, 60,
                                      interval=1)
        # The dot is the only healthy green on the page besides the button; in the error state it
        # is red, and the box below the status line carries the server's failure.
        self.assertGreater(harness.bright_fraction(shot, cx, cy, cw, ch), 0.01)

        # Nothing answered Retry yet: the shell is still on its start page when the server comes.
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        bx, by = cx + button[0], cy + button[1]
        self.s.run(["xdotool", "mousemove", str(bx), str(by), "click", "1"])

        # The Console page reports to its server only once the window has moved on to it.
        report = wait_report(port, "none", timeout=60)
        self.assertEqual(report.get("scenario"), "none")
        wait_for("the Console to replace the error state on screen",
                 lambda: count(read_region(self.s.screenshot("console"), cx, cy, cw, ch), RED) < 12, 20, interval=0.5)

    def test_the_strip_over_the_title_bar_moves_the_window_and_the_page_below_does_not(self):
        _, wid = self._start_shell_whose_server_fails()
        wait_for("the window to be mapped", lambda: self.s.geometry(wid)["mapped"], 20)
        wait_for("the start page to paint", lambda: harness.bright_fraction(
            self.s.screenshot("drag"), *self._centre(self.s.geometry(wid))) > 0.003, 40, interval=1)

        def drag(dx, dy, at_y):
            g = self.s.geometry(wid)
            x, y = g["x"] + 300, g["y"] + at_y
            self.s.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"])
            for i in range(1, 11):
                self.s.run(["xdotool", "mousemove", str(x + dx * i // 10), str(y + dy * i // 10)])
            self.s.run(["xdotool", "mouseup", "1"])
            return g

        # Well below the strip, on the page's empty background: the window stays.
        before = drag(100, 80, 200)
        wait_for("the drag on the page to end", lambda: self.s.geometry(wid)["mapped"], 5)
        after = self.s.geometry(wid)
        self.assertEqual((after["x"], after["y"]), (before["x"], before["y"]))

        # On the strip that lies over the hidden title bar: the window follows the pointer.
        before = drag(100, 80, 15)
        moved = wait_for("the window to follow the drag", lambda: (lambda g: g if (g["x"], g["y"]) != (
            before["x"], before["y"]) else None)(self.s.geometry(wid)), 10)
        self.assertEqual((moved["x"] - before["x"], moved["y"] - before["y"]), (100, 80))

    @staticmethod
    def _centre(g):
        return g["x"] + g["width"] // 2 - 250, g["y"] + g["height"] // 2 - 120, 500, 240


if __name__ == "__main__":
    unittest.main()
