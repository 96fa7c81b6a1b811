"""End-to-end tests of the launched server's lifetime: whatever moment a SIGTERM or SIGINT reaches
the shell while it starts, a retry while the server it holds answers too slowly, and a display that
goes away, no server the shell launched runs on after the shell has ended.

The signals go to the shell's own process id, never to its process group: a group signal would
reach the launched server directly and hide a server the shell itself failed to stop."""

import os
import random
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402


def processes_running(path):
    """Process ids, anywhere on the machine, whose command line names `path` (a file of this
    test's own directory), zombies left out."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and path in harness.cmdline(int(name)) and harness.pid_alive(int(name)):
            found.append(int(name))
    return found


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def kill_all(pids):
    for pid in pids:
        harness.kill_pid(pid)


class LifetimeTest(harness.ShellTestCase):
    TEST_LIMIT_S = 180

    def write_entry(self, name, text):
        """A server entry of this test; whatever runs it is killed when the test ends."""
        path = os.path.join(self.s.dir, name)
        with open(path, "w") as f:
            f.write(text)
        self.addCleanup(lambda: kill_all(processes_running(path)))
        return path

    def assert_none_running(self, entry, why):
        left = wait_for_none(lambda: processes_running(entry), 5)
        if left:
            kill_all(left)
        self.assertEqual(left, [], why)

    # ---------------------------------------------------------------------------------------
    def test_a_signal_at_any_moment_of_the_start_leaves_no_launched_server_running(self):
        port = harness.free_port()
        # Never answers: the shell holds it from its launch until the exit path stops it.
        entry = self.write_entry("quiet.js", "setInterval(() => {}, 1000);\n")
        env = {"DORAVIK_SERVER_ENTRY": entry}

        def launched_at(shell, started, limit=30):
            deadline = started + limit
            while time.monotonic() < deadline:
                if any(entry in harness.cmdline(c) for c in harness.children_of(shell.pid)):
                    return time.monotonic() - started
                time.sleep(0.002)
            raise harness.HarnessError("the shell launched no server")

        def end(shell, sig):
            shell.signal(sig)
            # A signal that comes before the shell listens for it ends the process at once; it
            # has launched nothing then.
            self.assertIn(shell.wait(20), (0, -sig), shell.output())

        # How long after its start the shell launches the server on this machine now.
        seen = []
        for _ in range(2):
            shell = self.s.start_shell(port, **env)
            seen.append(launched_at(shell, time.monotonic()))
            end(shell, signal.SIGTERM)
            self.assert_none_running(entry, "the server outlived a SIGTERM after its launch")
        launch = min(seen)

        rng = random.Random()
        runs = 40
        for run in range(runs):
            sig = rng.choice([signal.SIGTERM, signal.SIGINT])
            # From well before the launch to just after it: the exit path then begins before the
            # attempt decides to launch, while it launches, or just after it stored the handle.
            delay = rng.uniform(0.5 * launch, 1.15 * launch)
            started = time.monotonic()
            shell = self.s.start_shell(port, **env)
            time.sleep(max(0.0, delay - (time.monotonic() - started)))
            end(shell, sig)
            self.assert_none_running(
                entry, f"run {run}: {signal.Signals(sig).name} {delay:.3f}s after the start "
                       f"(launch at about {launch:.3f}s) left the launched server running")

    def test_a_retry_while_the_held_server_answers_too_slowly_stops_it_before_the_next_launch(self):
        port = harness.free_port()
        pids = os.path.join(self.s.dir, "pids")
        retried = os.path.join(self.s.dir, "retried")
        # A server that answers its health checks until its page asks it to stop answering them;
        # the page then asks the shell to try again, once.
        entry = self.write_entry("slowing.js", f"""
const fs = require('fs');
const http = require('http');
fs.appendFileSync({pids!r}, process.pid + '\\n');
let slow = false;
const page = `<!doctype html><title>console</title><script>
  (async () => {{
    const first = await (await fetch('/slow', {{ method: 'POST' }})).json();
    if (first.retry) await window.__FW_BRIDGE__.invoke('retry_server_bootstrap', {{}});
  }})();
</script>`;
http.createServer((req, res) => {{
  if (req.url === '/api/health') {{
    if (slow) return;  // held open: the probe gives up
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({{ ok: true, service: 'doravik' }}));
  }}
  if (req.url === '/slow') {{
    const retry = !fs.existsSync({retried!r});
    if (retry) {{ fs.writeFileSync({retried!r}, ''); slow = true; }}
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({{ retry }}));
  }}
  res.setHeader('Content-Type', 'text/html');
  res.end(page);
}}).listen(Number(process.env.PORT), '127.0.0.1');
""")
        shell = self.s.start_shell(port, DORAVIK_SERVER_ENTRY=entry)
        self.s.main_window(shell)
        launched = lambda: [int(p) for p in read(pids).split()]
        first = wait_for("the first server", lambda: launched()[:1], 40)[0]
        wait_for("the page to ask for a retry", lambda: os.path.exists(retried), 40)
        # The retry's probe finds the held server silent: it is stopped, and a second one started
        # on the port it leaves free.
        second = wait_for("a second server", lambda: launched()[1:2], 40)[0]
        self.assertFalse(harness.pid_alive(first), "the first server still runs beside the second")
        wait_for("the second server to answer", lambda: harness.http_json(port, "/api/health").get("ok"), 30)
        self.assertEqual(harness.children_of(shell.pid).count(second), 1)

        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        self.assert_none_running(entry, "a launched server outlived the shell")

    def lose_the_display(self, display, lost_line, **env):
        """Starts the shell with a launched server that ignores SIGTERM, kills the display server
        `display` and checks that the shell stopped the server before it ended non-zero."""
        port = harness.free_port()
        ready = os.path.join(self.s.dir, "ready")
        # Ignores SIGTERM, so the stop has to wait out its grace period and kill it.
        entry = self.write_entry("stubborn.js", "process.on('SIGTERM', () => {});\n"
                                 f"require('fs').writeFileSync({ready!r}, String(process.pid));\n"
                                 "setInterval(() => {}, 1000);\n")
        shell = self.s.start_shell(port, DORAVIK_SERVER_ENTRY=entry, **env)
        server = int(wait_for("the launched server", lambda: read(ready), 30))
        # Held (long before the attempt's 15 s time limit would stop it).
        self.assertIn(server, harness.children_of(shell.pid))

        started = time.monotonic()
        display.signal(signal.SIGKILL)
        code = shell.wait(20)
        took = time.monotonic() - started
        self.assertNotEqual(code, 0, shell.output())
        self.assertFalse(harness.pid_alive(server), "the launched server outlived the shell")
        # SIGTERM went unheeded: the shell waited its 3 s grace period and then killed it.
        self.assertGreater(took, 2.5, shell.output())
        self.assertLess(took, 10, shell.output())
        self.assertIn(lost_line, shell.output())

    def test_losing_the_x_display_stops_the_launched_server_and_ends_the_shell_non_zero(self):
        xvfb = next(p for p in self.s.procs if p.name == "xvfb")
        self.lose_the_display(xvfb, "[fw] the connection to the X display was lost")

    @unittest.skipUnless(shutil.which("weston"), "weston (a Wayland compositor) is not installed")
    def test_losing_the_wayland_display_stops_the_launched_server_and_ends_the_shell_non_zero(self):
        socket_name = "wayland-e2e"
        env = self.s.base_env()
        env["XDG_RUNTIME_DIR"] = self.s.runtime
        weston = self.s.spawn("weston", ["weston", "--backend=headless-backend.so", "--use-pixman", "--idle-time=0",
                                         f"--socket={socket_name}"], env=env)
        wait_for("the Wayland compositor", lambda: os.path.exists(os.path.join(self.s.runtime, socket_name)), 15)
        self.assertTrue(weston.running(), weston.output())
        self.lose_the_display(weston, "[fw] the connection to the Wayland display was lost",
                              GDK_BACKEND="wayland", WAYLAND_DISPLAY=socket_name)


def wait_for_none(probe, timeout):
    """Polls until probe() gives an empty list or the time is up; the last answer."""
    deadline = time.monotonic() + timeout
    while True:
        left = probe()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
