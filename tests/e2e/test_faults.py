"""End-to-end fault tests of the real shell: launched servers that crash at once or ignore SIGTERM,
another program on the server's port, twenty launches at once, and a shell killed with SIGKILL while
it holds the server it launched. Every wait is bounded; every process is stopped by its id."""

import http.server
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for, wait_report  # noqa: E402


def servers_of(pid):
    """The children of pid that are not the webview's own processes: launched servers."""
    return [c for c in harness.children_of(pid) if not os.path.basename((harness.cmdline(c) or [""])[0]).startswith("WebKit")]


class ForeignServer:
    """Another program on the port: it answers every request, but with a page of its own."""

    def __init__(self, port):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                body = b"<!doctype html><title>router admin</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class FaultTest(harness.ShellTestCase):
    def write_entry(self, name, source):
        path = os.path.join(self.s.dir, name)
        with open(path, "w") as f:
            f.write(source)
        return path

    def tray_title(self, want, timeout=30):
        return wait_for(f"the menu-bar title {want!r}", lambda: want in self.s.tray_titles(), timeout)

    # ---------------------------------------------------------------------------------------
    def test_a_launched_server_that_crashes_at_once_is_reported_and_the_shell_stays(self):
        port = harness.free_port()
        entry = self.write_entry("crash.js", "process.exit(1);\n")
        shell = self.s.start_shell(port, DORAVIK_SERVER_ENTRY=entry)
        self.s.main_window(shell)
        self.tray_title("Doravik — Startup failed")
        time.sleep(1)
        self.assertTrue(shell.running(), shell.output())
        self.assertEqual(servers_of(shell.pid), [], "the crashed server was not reaped")
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())

    def test_a_launched_server_that_ignores_sigterm_is_killed_when_the_shell_exits(self):
        port = harness.free_port()
        ready = os.path.join(self.s.dir, "handler-installed")
        entry = self.write_entry("stubborn.js", "process.on('SIGTERM', () => {});\n"
                                 f"require('fs').writeFileSync({ready!r}, '');\nsetInterval(() => {{}}, 1000);\n")
        shell = self.s.start_shell(port, DORAVIK_SERVER_ENTRY=entry)
        self.s.main_window(shell)
        server = wait_for("the launched server", lambda: [p for p in servers_of(shell.pid)
                                                          if entry in harness.cmdline(p)], 20)[0]
        self.addCleanup(harness.kill_pid, server)
        wait_for("the server to ignore SIGTERM", lambda: os.path.exists(ready), 20)
        started = time.monotonic()
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        took = time.monotonic() - started
        # SIGTERM went unheeded, so the shell waited out its 3 s of checks and then sent SIGKILL;
        # it never waits longer than that.
        self.assertGreater(took, 2.5)
        self.assertLess(took, 10)
        wait_for("the stubborn server to be gone", lambda: not harness.pid_alive(server), 5)

    def test_a_port_held_by_another_program_is_neither_used_nor_stopped(self):
        port = harness.free_port()
        other = ForeignServer(port)
        self.addCleanup(other.close)
        shell = self.s.start_shell(port)  # launches the example server, which finds the port taken
        self.s.main_window(shell)
        self.tray_title("Doravik — Startup failed", timeout=40)
        self.assertTrue(shell.running(), shell.output())
        # Only health probes reached the other program: the window never moved on to its page.
        self.assertTrue(other.paths)
        self.assertEqual(set(other.paths), {"/api/health"})
        self.assertTrue(harness.port_open(port), "the other program was stopped")
        self.assertEqual(servers_of(shell.pid), [])

    def test_twenty_launches_at_once_leave_one_instance_with_one_window(self):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        shells = [self.s.start_shell(port) for _ in range(20)]
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and sum(p.running() for p in shells) > 1:
            time.sleep(0.2)
        running = [p for p in shells if p.running()]
        self.assertEqual(len(running), 1, "instances still running: %d" % len(running))
        for p in shells:
            if p is not running[0]:
                self.assertEqual(p.popen.returncode, 0, p.output())
        self.s.main_window(running[0])
        wait_report(port, "none")
        # Settled: still one window, of the one instance left.
        time.sleep(1)
        wins = [w for w in self.s.toplevels() if self.s.geometry(w[0])["mapped"]]
        self.assertEqual(len(wins), 1, wins)
        self.assertEqual(self.s.window_pid(wins[0][0]), running[0].pid)

    def test_after_a_sigkill_the_next_start_finds_the_server_healthy_and_launches_none(self):
        port = harness.free_port()
        first = self.s.start_shell(port, CONSOLE_SCENARIO="none")  # nothing listens: it launches one
        self.s.main_window(first)
        wait_report(port, "none")
        server_pid = http_json(port, "/api/info")["pid"]
        self.addCleanup(harness.kill_pid, server_pid)
        self.assertEqual(servers_of(first.pid), [server_pid])
        self.tray_title(f"Doravik — Running (127.0.0.1:{port})")

        first.signal(signal.SIGKILL)
        first.wait(10)
        wait_for("the killed window to go", lambda: not self.s.toplevels(), 10)
        self.assertTrue(harness.pid_alive(server_pid), "the server died with the shell")

        second = self.s.start_shell(port, CONSOLE_SCENARIO="none")
        self.s.main_window(second)
        # Outcome A: the server that answers is used as it is.
        self.tray_title(f"Doravik — Connected (127.0.0.1:{port})")
        wait_for("the Console to report again", lambda: len(http_json(port, "/api/reports")) >= 2, 30)
        self.assertEqual(http_json(port, "/api/info")["pid"], server_pid)
        self.assertEqual(servers_of(second.pid), [], "a second server was launched")
        # Not its server: stopping the shell leaves it running.
        second.signal(signal.SIGTERM)
        self.assertEqual(second.wait(20), 0, second.output())
        self.assertTrue(harness.pid_alive(server_pid))


if __name__ == "__main__":
    import unittest
    unittest.main()
