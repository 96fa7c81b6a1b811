"""End-to-end tests of the single instance with the real binary: a second launch gets through a
client that holds the instance's socket, hands over its startup-notification id (which the running
instance presents its window with and completes), and a launch that finds the instance locked but
unreachable ends with an error instead of opening a second window."""

import ctypes
import fcntl
import os
import re
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for, wait_report  # noqa: E402

IDENTIFIER = "dev.doravik.desktop"


class XStartupWatch:
    """An X client of the test's own (libX11 through ctypes): collects the startup-notification
    messages broadcast on the root window, and reads the server's time."""

    CLIENT_MESSAGE, PROPERTY_NOTIFY = 33, 28
    PROPERTY_CHANGE_MASK = 1 << 22

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        vp, ul, ci = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
        for name, res, args in (
                ("XOpenDisplay", vp, [ctypes.c_char_p]), ("XDefaultRootWindow", ul, [vp]),
                ("XInternAtom", ul, [vp, ctypes.c_char_p, ci]), ("XSelectInput", ci, [vp, ul, ctypes.c_long]),
                ("XCreateSimpleWindow", ul, [vp, ul, ci, ci, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ul, ul]),
                ("XChangeProperty", ci, [vp, ul, ul, ul, ci, ci, ctypes.c_char_p, ci]), ("XPending", ci, [vp]),
                ("XNextEvent", ci, [vp, vp]), ("XFlush", ci, [vp]), ("XConnectionNumber", ci, [vp]),
                ("XCloseDisplay", ci, [vp])):
            getattr(x, name).restype, getattr(x, name).argtypes = res, args
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise harness.HarnessError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.begin = x.XInternAtom(self.dpy, b"_NET_STARTUP_INFO_BEGIN", 0)
        self.more = x.XInternAtom(self.dpy, b"_NET_STARTUP_INFO", 0)
        x.XSelectInput(self.dpy, self.root, self.PROPERTY_CHANGE_MASK)
        self.clock = x.XCreateSimpleWindow(self.dpy, self.root, 0, 0, 1, 1, 0, 0, 0)
        x.XSelectInput(self.dpy, self.clock, self.PROPERTY_CHANGE_MASK)
        x.XFlush(self.dpy)
        self.partial = {}
        self.messages = []
        self.times = []

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def _pump(self, timeout):
        event = (ctypes.c_long * 24)()
        if not self.x.XPending(self.dpy):
            select.select([self.x.XConnectionNumber(self.dpy)], [], [], timeout)
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))
            raw = ctypes.string_at(ctypes.addressof(event), ctypes.sizeof(event))
            kind = struct.unpack_from("i", raw, 0)[0]
            window, atom = struct.unpack_from("LL", raw, 32)
            if kind == self.PROPERTY_NOTIFY and window == self.clock:
                self.times.append(struct.unpack_from("L", raw, 48)[0])
            elif kind == self.CLIENT_MESSAGE and atom in (self.begin, self.more):
                # A message comes in pieces of 20 bytes from one sender window, up to a NUL byte.
                text = self.partial.pop(window, b"") if atom == self.more else b""
                text += raw[56:76]
                if b"\0" in text:
                    self.messages.append(text.split(b"\0", 1)[0].decode("utf-8", "replace"))
                else:
                    self.partial[window] = text

    def server_time(self):
        """The X server's current time, as a launcher would put it in a startup id."""
        self.times.clear()
        atom = self.x.XInternAtom(self.dpy, b"DORAVIK_TEST_CLOCK", 0)
        string = self.x.XInternAtom(self.dpy, b"STRING", 0)
        self.x.XChangeProperty(self.dpy, self.clock, atom, string, 8, 2, b"", 0)  # PropModeAppend
        self.x.XFlush(self.dpy)
        return wait_for("the X server's time", lambda: self._pump(0.1) or (self.times and self.times[-1]), 10)

    def removed_ids(self, timeout=0.1):
        """The ids of every startup sequence someone completed so far."""
        self._pump(timeout)
        ids = []
        for m in self.messages:
            if m.startswith("remove:"):
                found = re.search(r'\bID=(?:"((?:[^"\\]|\\.)*)"|(\S+))', m)
                if found:
                    ids.append(found.group(1) if found.group(1) is not None else found.group(2))
        return ids


class InstanceTest(harness.ShellTestCase):
    def instance_dir(self):
        return os.path.join(self.s.runtime, IDENTIFIER)

    def start_first(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        first = self.s.start_shell(port)
        wid = self.s.main_window(first)
        wait_report(port, "none")
        self.wait_shown_and_focused(wid, "at start")
        # The global shortcut hides the focused window, for the second launch to bring it back.
        self.s.key("ctrl+shift+s")
        wait_for("the shortcut to hide the window", lambda: not self.mapped(wid), 10)
        return port, first, wid

    def xprop(self, wid, prop):
        out = self.s.run(["xprop", "-id", str(wid), prop], check=False)
        m = re.search(r"=\s*(.*)$", out.strip())
        return m.group(1) if m else None

    # ---------------------------------------------------------------------------------------
    def test_a_second_launch_gets_through_while_a_client_drips_bytes_at_the_instance(self):
        port, first, wid = self.start_first()
        dripper = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dripper.connect(os.path.join(self.instance_dir(), "instance.sock"))
        stop = threading.Event()

        def drip():
            # More often than any per-read time-out: the client always looks alive.
            while not stop.wait(1.0):
                try:
                    dripper.send(b" ")
                except OSError:
                    return
        dripper.send(struct.pack(">I", 4096))  # a message announced, then its bytes one by one
        thread = threading.Thread(target=drip, daemon=True)
        thread.start()
        try:
            time.sleep(0.5)
            second = self.s.start_shell(port)
            self.assertEqual(second.wait(15), 0, second.output())
            self.assertNotIn("single instance unavailable", second.output())
            self.wait_shown_and_focused(wid, "after the second launch")
            self.assertEqual([w[0] for w in self.s.toplevels()], [wid], "the second launch opened no window")
            self.assertTrue(first.running())
        finally:
            stop.set()
            thread.join(5)
            dripper.close()

    def test_a_second_launch_hands_over_its_startup_id_which_the_window_is_presented_with_and_completes(self):
        port, first, wid = self.start_first()
        watch = XStartupWatch(self.s.display)
        self.addCleanup(watch.close)
        # As a launcher does: an id for this launch, with the time of the user's action in it.
        launched_at = watch.server_time()
        startup_id = f"e2e-launcher-{os.getpid()}-host-doravik-desktop-0_TIME{launched_at}"

        second = self.s.start_shell(port, DESKTOP_STARTUP_ID=startup_id)
        self.assertEqual(second.wait(15), 0, second.output())
        self.wait_shown_and_focused(wid, "after the second launch")
        wait_for("the launch's startup sequence to be completed",
                 lambda: startup_id in watch.removed_ids(), 10)
        self.assertEqual(self.xprop(wid, "_NET_STARTUP_ID"), f'"{startup_id}"')
        # The window's user time is the launch's: what a window manager weighs before it lets a
        # window take the focus.
        user_time_window = self.xprop(wid, "_NET_WM_USER_TIME_WINDOW")
        holder = int(user_time_window.split("#")[-1].strip(), 16) if user_time_window else wid
        self.assertEqual(self.xprop(holder, "_NET_WM_USER_TIME"), str(launched_at))
        self.assertEqual([w[0] for w in self.s.toplevels()], [wid])
        self.assertTrue(first.running())

    def test_a_launch_that_finds_the_instance_locked_but_unreachable_ends_with_an_error(self):
        # A live process holds the lock while nobody listens on the socket left beside it.
        os.makedirs(self.instance_dir(), mode=0o700)
        lock = open(os.path.join(self.instance_dir(), "instance.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.instance_dir(), "instance.sock"))
        stale.close()

        start = time.monotonic()
        shell = self.s.start_shell(harness.free_port(), CONSOLE_SCENARIO="none")
        self.assertEqual(shell.wait(30), 1, shell.output())
        self.assertLess(time.monotonic() - start, 30)
        lines = [line for line in shell.output().splitlines() if "did not take this launch" in line]
        self.assertEqual(len(lines), 1, shell.output())
        self.assertTrue(lines[0].startswith(f"[fw] another instance of {IDENTIFIER} is running"), lines[0])
        self.assertNotIn("single instance unavailable", shell.output())
        self.assertEqual(self.s.toplevels(), [], "no window was opened")


if __name__ == "__main__":
    import unittest
    unittest.main()
