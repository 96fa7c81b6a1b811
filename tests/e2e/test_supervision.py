"""End-to-end tests of server supervision: the real shell, started with nothing listening on its
port, launches the example Console server itself, hands the window over to the Console once the
server answers, and stops the server again on SIGTERM."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for, wait_report  # noqa: E402


def _proc_file(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read()


class SupervisionTest(harness.ShellTestCase):
    def test_the_shell_launches_the_server_moves_on_to_the_console_and_stops_it_on_sigterm(self):
        port = harness.free_port()
        self.assertFalse(harness.port_open(port))
        shell = self.s.start_shell(port, CONSOLE_SCENARIO="none")
        self.s.main_window(shell)

        # The Console page reports to its server only once the window has moved on to it.
        wait_report(port, "none")
        server_pid = http_json(port, "/api/info")["pid"]

        argv = _proc_file(server_pid, "cmdline").split(b"\0")[:-1]
        self.assertEqual([a.decode() for a in argv[1:]], [harness.SERVER_ENTRY, "--no-open", "--port", str(port)])
        self.assertEqual(os.path.basename(argv[0].decode()), "node")
        env = dict(e.decode().split("=", 1) for e in _proc_file(server_pid, "environ").split(b"\0") if b"=" in e)
        self.assertEqual(env.get("DORAVIK_DESKTOP"), "1")
        self.assertEqual(env.get("PORT"), str(port))
        self.assertIn("/usr/bin", env.get("PATH", "").split(":"))
        # A child of the shell, started in the checkout that holds the entry, with its standard
        # streams on the null device.
        ppid = int(_proc_file(server_pid, "stat").rsplit(b")", 1)[1].split()[1])
        self.assertEqual(ppid, shell.pid)
        self.assertEqual(os.readlink(f"/proc/{server_pid}/cwd"), os.path.realpath(harness.SERVER_DIR))
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{server_pid}/fd/{fd}"), "/dev/null")

        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())
        wait_for("the launched server to stop", lambda: not harness.pid_alive(server_pid), 10)
        self.assertFalse(harness.port_open(port))


if __name__ == "__main__":
    unittest.main()
