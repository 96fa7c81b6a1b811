"""End-to-end tests of the window's close button and the global shortcut on the real shell binary
under Xvfb. Each test runs in its own Session (X display, D-Bus, dunst, HOME)."""

import ctypes
import ctypes.util
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for, wait_report  # noqa: E402


# --- the close button -------------------------------------------------------------------------
# What a window manager sends when its close button is clicked: a WM_PROTOCOLS client message
# carrying WM_DELETE_WINDOW. Sent through libX11 directly; xdotool can only destroy a window.
class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33


def press_close_button(display, wid):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise harness.HarnessError(f"cannot open X display {display}")
    try:
        ev = _XEvent()
        ev.xclient.type = _CLIENT_MESSAGE
        ev.xclient.window = wid
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev)):
            raise harness.HarnessError("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class EventsTest(harness.ShellTestCase):
    # ---------------------------------------------------------------------------------------
    def test_the_close_button_hides_the_window_and_the_shortcut_toggles_it(self):
        port = harness.free_port()
        shell = self.s.start_shell(port, CONSOLE_SCENARIO="none")  # the shell launches the server
        wid = self.s.main_window(shell)
        wait_report(port, "none")
        server_pid = http_json(port, "/api/info")["pid"]
        self.wait_shown_and_focused(wid, "at start")

        press_close_button(self.s.display, wid)
        wait_for("the close button to hide the window", lambda: not self.mapped(wid), 10)
        time.sleep(1)  # a close that went through would have ended the process by now
        self.assertTrue(shell.running(), shell.output())
        self.assertIn(wid, [w[0] for w in self.s.toplevels(pid=shell.pid)], "the window was hidden, not destroyed")
        self.assertTrue(harness.pid_alive(server_pid), "the launched server goes on")
        self.assertTrue(http_json(port, "/api/health")["ok"])

        self.s.key("ctrl+shift+s")
        self.wait_shown_and_focused(wid, "the shortcut on the hidden window")
        # The page survived: still the same Console, which reported once.
        self.assertEqual(len(http_json(port, "/api/reports")), 1)

        self.s.key("ctrl+shift+s")
        wait_for("the shortcut to hide the focused window", lambda: not self.mapped(wid), 10)
        self.s.key("ctrl+shift+s")
        self.wait_shown_and_focused(wid, "the shortcut once more")

        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        wait_for("the managed server to stop with the shell", lambda: not harness.pid_alive(server_pid), 10)

    def test_the_environment_shortcut_replaces_the_saved_one_without_writing_the_file(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="desktop-config")
        steps = [{"name": "config", "cmd": "get_desktop_config", "args": {}}]
        http_json(port, "/api/scenarios/desktop-config", method="POST", body=steps)

        settings = os.path.join(self.s.home, ".vandu", "desktop.json")
        os.makedirs(os.path.dirname(settings))
        saved = b'{\n  "globalShortcut": "CommandOrControl+Shift+S"\n}\n'
        with open(settings, "wb") as f:
            f.write(saved)
        before = os.stat(settings)

        shell = self.s.start_shell(port, DORAVIK_GLOBAL_SHORTCUT="  Ctrl+Alt+J ")
        wid = self.s.main_window(shell)
        report = wait_report(port, "desktop-config")
        self.assertEqual(report["results"][0], {
            "name": "config", "cmd": "get_desktop_config", "ok": True,
            "value": {"globalShortcut": "Ctrl+Alt+J", "shortcutRegistered": True, "shortcutError": None,
                      "distribution": "direct"}})
        self.wait_shown_and_focused(wid, "at start")

        self.s.key("ctrl+alt+j")
        wait_for("the environment's shortcut to hide the window", lambda: not self.mapped(wid), 10)
        self.s.key("ctrl+shift+s")
        time.sleep(1.5)
        self.assertFalse(self.mapped(wid), "the saved shortcut is not registered in this run")
        self.s.key("ctrl+alt+j")
        self.wait_shown_and_focused(wid, "the environment's shortcut again")

        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), saved)
        after = os.stat(settings)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns),
                         "desktop.json was not written")
        self.assertEqual(sorted(os.listdir(os.path.dirname(settings))), ["desktop.json"])


if __name__ == "__main__":
    unittest.main()
