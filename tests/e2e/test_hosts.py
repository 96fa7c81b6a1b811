"""End-to-end: which pages in the window reach the framework's commands and the shell's own, by
the host the page came from. The Console walks the window through a chain of pages: names that a
hostile network's resolver points at the loopback (a private /etc/hosts), addresses this machine
does not have (through a proxy on the loopback that answers every request itself) and loopback
endpoints that no pattern of the grant names. The whole test runs in a network namespace with
only the loopback interface, so nothing it requests can leave the machine."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import HarnessError, http_json, wait_for, wait_report  # noqa: E402

HOSTILE_NAMES = ("192.168.0.1.attacker.example", "10.a.attacker.example", "172.16.attacker.example")

# (host as written in the URL, framework commands answered, the shell's own commands answered)
HOPS = [
    ("127.0.0.1", True, True),
    ("192.168.0.1.attacker.example", False, False),
    ("10.a.attacker.example", False, False),
    ("172.16.attacker.example", False, False),
    ("172.217.0.1", False, False),  # public: reached only through the proxy
    ("172.16.5.5", True, True),     # private, but not on this machine: through the proxy
    ("127.0.0.2", False, True),     # loopback without a pattern: the shell's commands only
    ("[::1]", False, True),
]

STEPS = [
    {"name": "version", "cmd": "plugin:app|version", "args": {}},
    {"name": "visible", "cmd": "plugin:window|is_visible", "args": {}},
    {"name": "status", "cmd": "get_server_status", "args": {}},
]


class HostsTest(harness.ShellTestCase):
    def setUp(self):
        hosts = ["127.0.0.1 localhost", "::1 localhost"] + [f"127.0.0.1 {name}" for name in HOSTILE_NAMES]
        if not harness.isolate_network(hosts):
            self.skipTest("network and mount namespaces are not available")
        super().setUp()

    def test_framework_commands_answer_only_pages_on_trusted_hosts(self):
        port = harness.free_port()
        # On every loopback address of the namespace, so 127.0.0.2 and ::1 reach it too.
        self.s.start_server(port, host="::", CONSOLE_SCENARIO="hop0")
        proxy = harness.LoopbackProxy(port)
        self.addCleanup(proxy.close)
        for i, (host, _, _) in enumerate(HOPS):
            steps = list(STEPS)
            if i + 1 < len(HOPS):
                steps.append({"navigate": f"http://{HOPS[i + 1][0]}:{port}/?scenario=hop{i + 1}"})
            http_json(port, f"/api/scenarios/hop{i}", method="POST", body=steps)

        # The web engine takes its proxy from the environment (GLib's libproxy resolver reads
        # http_proxy and no_proxy): the two addresses this machine lacks go through it, the names
        # and the loopback are resolved and reached directly. The shell's own health probe uses
        # no proxy. Were the proxy ignored, those pages would fail to load: there is no route.
        direct = "localhost,127.0.0.1,127.0.0.2,[::1]," + ",".join(HOSTILE_NAMES)
        self.s.start_shell(port, http_proxy=proxy.url, no_proxy=direct, GIO_USE_PROXY_RESOLVER="libproxy")

        for i, (host, framework, own) in enumerate(HOPS):
            report = wait_report(port, f"hop{i}", timeout=60)
            with self.subTest(host=host):
                self.assertEqual(report["href"], f"http://{host}:{port}/" + (f"?scenario=hop{i}" if i else ""))
                r = {x["name"]: x for x in report["results"]}
                for name in ("version", "visible"):
                    self.assertEqual(r[name]["ok"], framework, r[name])
                    if not framework:
                        self.assertIn("not allowed", r[name]["error"])
                self.assertEqual(r["status"]["ok"], own, r["status"])
                if own:
                    self.assertEqual(r["status"]["value"]["port"], port)
                else:
                    self.assertIn("is not allowed for the origin", r["status"]["error"])

        # Only the pages of the two foreign addresses came through the proxy, which answered them
        # itself; the names reached the server through the private hosts file.
        requested = proxy.requested()
        self.assertEqual({u.split("/")[2] for u in requested}, {f"172.217.0.1:{port}", f"172.16.5.5:{port}"})
        for host in ("172.217.0.1", "172.16.5.5"):
            self.assertTrue(any(u.startswith(f"http://{host}:{port}/") for u in requested), requested)
        self.assertFalse(any(u.startswith("CONNECT") for u in requested), requested)

    def test_a_saved_localhost_name_the_resolver_does_not_know_reaches_the_server_on_the_loopback(self):
        # The private hosts file names only localhost; doravik.localhost is known to no resolver.
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="none")
        settings = os.path.join(self.s.home, ".vandu")
        os.makedirs(settings)
        with open(os.path.join(settings, "desktop.json"), "w") as f:
            json.dump({"serverHost": "doravik.localhost", "serverPort": port}, f)
        env = self.s.shell_env(port)
        del env["DORAVIK_PORT"]  # the saved endpoint applies only without a port from the environment
        self.s.spawn("shell", [harness.BINARY], env=env, cwd=self.s.home)
        # Found at once, not launched: the report comes long before a launch would time out.
        report = wait_report(port, "none", timeout=12)
        self.assertEqual(report["href"], f"http://doravik.localhost:{port}/")


if __name__ == "__main__":
    unittest.main()
