"""End-to-end harness: the real shell binary under Xvfb with its own D-Bus session and a
notification server (dunst, unless a test asks for another).

Every process it starts is stopped by its process id; every wait is bounded. Nothing here needs
anything beyond the Python standard library, the X tools (xdotool, xwininfo, xprop, ImageMagick's
import and convert), gdbus and busctl for the session bus, and tint2 with openbox for a desktop
panel; the fake notification server runs under the system's Python with PyGObject.
"""

import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.environ.get("DORAVIK_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("DORAVIK_BINARY") or os.path.join(ROOT, "build", "doravik-desktop")
SERVER_DIR = os.path.join(ROOT, "examples", "console-server")
SERVER_ENTRY = os.path.join(SERVER_DIR, "dist", "server", "index.js")
ARTIFACTS = os.environ.get("DORAVIK_E2E_ARTIFACTS")

SCREEN_W, SCREEN_H = 1920, 1080


class HarnessError(AssertionError):
    pass


def wait_for(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns a true value; HarnessError naming `what` on time-out."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
        except Exception as e:  # a probe that fails counts as "not yet"
            last = e
            value = None
        else:
            value = last
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.0f}s waiting for {what} (last: {last!r})")
        time.sleep(interval)


def wait_for_or_none(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def cmdline(pid):
    """The process's argument vector, or [] when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """Process ids whose parent is pid ([] once it is gone)."""
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def kill_pid(pid):
    """SIGKILL to pid, if it is still there."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours still answers kill(0); look at its state.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Proc:
    """A child process in its own session, its output in a log file."""

    def __init__(self, name, argv, env, log_dir, **kw):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "ab")
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", self.log),
                                      stderr=self.log, start_new_session=True, **kw)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{self.name} did not exit within {timeout}s")

    def signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def stop(self, grace=5.0):
        if self.running():
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.popen.wait(grace)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.log.close()

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


FAKE_NOTIFICATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_notifications.py")
# PyGObject comes with the system's Python (python3-gi), which may not be the one running the tests.
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


class Session:
    """One test's world: a temporary HOME, an X display, a D-Bus session and a notification
    server: dunst, or with notifications="fake" the recording server of fake_notifications.py, or
    with "none" no notification server and a bus that cannot start one."""

    def __init__(self, name, notifications="dunst", fake_notifications_args=()):
        self.name = name
        self.notifications = notifications
        self.fake_notifications_args = list(fake_notifications_args)
        self.notification_log = None
        self.dir = tempfile.mkdtemp(prefix=f"doravik-e2e-{name}-")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        self.logs = os.path.join(self.dir, "logs")
        for d in (self.home, self.logs):
            os.makedirs(d)
        os.makedirs(self.runtime, mode=0o700)
        self.state_home = os.path.join(self.home, ".local", "state")
        self.procs = []
        self.display = None
        self.bus = None

    # --- lifecycle -------------------------------------------------------------------------
    def start(self):
        self._start_xvfb()
        self._start_dbus()
        if self.notifications == "fake":
            self._start_fake_notifications()
        elif self.notifications == "dunst":
            self._start_dunst()
        return self

    def _start_fake_notifications(self):
        self.notification_log = os.path.join(self.dir, "notifications.jsonl")
        ready = os.path.join(self.dir, "notifications.ready")
        proc = self.spawn("notifications", [SYSTEM_PYTHON, FAKE_NOTIFICATIONS, "--log", self.notification_log,
                                            "--ready", ready, *self.fake_notifications_args], env=self.base_env())
        wait_for("the fake notification server on the session bus",
                 lambda: os.path.exists(ready) or (not proc.running() and HarnessError(proc.output())), 15)
        if not proc.running():
            raise HarnessError(f"the fake notification server ended: {proc.output()}")

    def notify_calls(self):
        """The Notify calls the fake notification server received, in order."""
        try:
            with open(self.notification_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def notification_server_pid(self):
        """The process that owns org.freedesktop.Notifications (dunst may have been started by the
        bus itself rather than by the harness)."""
        out = self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                        "org.freedesktop.Notifications"])
        return int(re.search(r"uint32 (\d+)", out).group(1))

    def _start_xvfb(self):
        # A random high display number: other sessions on the machine use fixed small ones, and
        # a client of theirs must never land on our display (or one of ours on theirs).
        rng = random.SystemRandom()
        for _ in range(20):
            n = rng.randrange(300, 1000)
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            xvfb = self.spawn("xvfb", ["Xvfb", f":{n}", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten",
                                       "tcp", "-noreset"], env=dict(os.environ))
            ok = wait_for_or_none(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or not xvfb.running(), 15)
            if ok and xvfb.running():
                self.display = f":{n}"
                wait_for("the X server to answer",
                         lambda: subprocess.run(["xdpyinfo"], env={"DISPLAY": self.display}, capture_output=True,
                                                timeout=5).returncode == 0 if shutil.which("xdpyinfo") else True, 15)
                return
            xvfb.stop()
        raise HarnessError("could not start Xvfb on a free display")

    def _start_dbus(self):
        sock = os.path.join(self.runtime, "bus")
        config = ["--session"]
        if self.notifications == "none":
            # The standard session configuration would start an installed notification server on
            # demand; this one knows no services at all.
            path = os.path.join(self.dir, "bus.conf")
            with open(path, "w") as f:
                f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                        '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                        f"<busconfig><type>session</type><listen>unix:path={sock}</listen><auth>EXTERNAL</auth>"
                        '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
            config = [f"--config-file={path}"]
        proc = self.spawn("dbus", ["dbus-daemon", *config, "--nofork", "--nopidfile",
                                   f"--address=unix:path={sock}", "--print-address=1"],
                          env=self.base_env(with_bus=False), stdout=subprocess.PIPE)
        if not select.select([proc.popen.stdout], [], [], 15)[0]:
            raise HarnessError("dbus-daemon did not print its address")
        self.bus = proc.popen.stdout.readline().decode().strip()
        proc.popen.stdout.close()

    def _start_dunst(self):
        conf = os.path.join(self.dir, "dunstrc")
        with open(conf, "w") as f:
            f.write("[global]\n    markup = full\n    font = Monospace 10\n    history_length = 50\n"
                    "[urgency_low]\n    timeout = 60\n[urgency_normal]\n    timeout = 60\n"
                    "[urgency_critical]\n    timeout = 60\n")
        self.spawn("dunst", ["dunst", "-config", conf], env=self.base_env())
        wait_for("dunst on the session bus",
                 lambda: subprocess.run(["dunstctl", "is-paused"], env=self.base_env(), capture_output=True,
                                        timeout=5).returncode == 0, 15)

    def close(self, keep=False):
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def spawn(self, name, argv, env, **kw):
        n = sum(1 for p in self.procs if p.name.startswith(name))
        p = Proc(f"{name}{n or ''}", argv, env, self.logs, **kw)
        self.procs.append(p)
        return p

    # --- environment -----------------------------------------------------------------------
    def base_env(self, with_bus=True):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_STATE_HOME": self.state_home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        if self.display:
            env["DISPLAY"] = self.display
        if with_bus and self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def shell_env(self, port, **extra):
        env = self.base_env()
        env["DORAVIK_PORT"] = str(port)
        # Always name the example server: no test may fall through to npx and the network.
        env["DORAVIK_SERVER_ENTRY"] = SERVER_ENTRY
        env.update({k: str(v) for k, v in extra.items()})
        return env

    # --- the programs ----------------------------------------------------------------------
    def start_server(self, port, host=None, **extra):
        """The example Console server, started by the test (not by the shell); on 127.0.0.1
        unless `host` names the address to listen on."""
        if not os.path.isdir(os.path.join(SERVER_DIR, "node_modules", "express")):
            raise HarnessError("examples/console-server has no node_modules: run scripts/install-deps.sh")
        env = self.base_env()
        env.update({k: str(v) for k, v in extra.items()})
        argv = ["node", SERVER_ENTRY, "--no-open", "--port", str(port)] + (["--host", host] if host else [])
        proc = self.spawn("server", argv, env=env, cwd=SERVER_DIR)
        wait_for("the example server's health answer", lambda: http_json(port, "/api/health").get("ok"), 20)
        return proc

    def start_shell(self, port, **extra):
        if not os.access(BINARY, os.X_OK):
            raise HarnessError(f"the shell binary {BINARY} is missing")
        return self.spawn("shell", [BINARY], env=self.shell_env(port, **extra), cwd=self.home)

    def run(self, argv, timeout=10, check=True):
        r = subprocess.run(argv, env=self.base_env(), capture_output=True, timeout=timeout, text=True)
        if check and r.returncode != 0:
            raise HarnessError(f"{argv[0]} failed ({r.returncode}): {r.stderr.strip()}")
        return r.stdout

    # --- the X display ---------------------------------------------------------------------
    def toplevels(self, title="Doravik", pid=None):
        """(window id, x, y, width, height) of the shell's real top-level windows named `title`;
        with `pid`, only those of that process."""
        out = self.run(["xwininfo", "-root", "-children"])
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \("doravik-desktop" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', line)
            if m and m.group(2) == title:
                w, h = int(m.group(3)), int(m.group(4))
                if w > 50 and h > 50:  # GTK's 10x10 client-leader window is not a window of ours
                    wid = int(m.group(1), 16)
                    if pid is not None and self.window_pid(wid) != pid:
                        continue
                    found.append((wid, int(m.group(5)), int(m.group(6)), w, h))
        return found

    # --- the menu-bar item, as an indicator host sees it on the session bus ------------------
    def busctl(self, *args, timeout=10):
        """busctl on the session's bus; its JSON answer."""
        r = subprocess.run(["busctl", f"--address={self.bus}", "--json=short", *args], capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode != 0:
            raise HarnessError(f"busctl {' '.join(args)} failed: {r.stderr.strip()}")
        return json.loads(r.stdout) if r.stdout.strip() else None

    def tray_items(self, pid=None):
        """(bus name, object path) of each StatusNotifierItem the shell (or the process `pid`) exports."""
        items = []
        for entry in self.busctl("list"):
            name = entry.get("name", "")
            if not name.startswith(":") or entry.get("process") != "doravik-desktop":
                continue
            if pid is not None and entry.get("pid") != pid:
                continue
            r = subprocess.run(["busctl", f"--address={self.bus}", "tree", "--list", name], capture_output=True,
                               text=True, timeout=10)
            for path in r.stdout.split():
                if path.startswith("/org/ayatana/NotificationItem/") and path.count("/") == 4:
                    items.append((name, path))
        return items

    def tray_property(self, item, prop):
        return self.busctl("get-property", item[0], item[1], "org.kde.StatusNotifierItem", prop)["data"]

    def tray_titles(self):
        """Titles of the menu-bar items (the title follows the item's tooltip)."""
        return [self.tray_property(item, "Title") for item in self.tray_items()]

    def tray_menu(self, item):
        """The item's exported menu (com.canonical.dbusmenu): [(id, {property: value})] in order."""
        menu_path = self.tray_property(item, "Menu")
        layout = self.busctl("call", item[0], menu_path, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "--",
                             "-1", "0")["data"][1]
        return [(child["data"][0], {k: v["data"] for k, v in child["data"][1].items()}) for child in layout[2]]

    def click_tray_menu(self, item, entry_id):
        menu_path = self.tray_property(item, "Menu")
        self.busctl("call", item[0], menu_path, "com.canonical.dbusmenu", "Event", "isvu", str(entry_id), "clicked",
                    "s", "", "0")

    # --- a panel that hosts classic tray icons ---------------------------------------------
    def start_panel(self, background="#202020", window_manager=True):
        """tint2 along the top of the screen, 40 px high, showing only its system tray on the
        given background; with openbox as the window manager unless told otherwise."""
        if window_manager and not any(p.name.startswith("openbox") for p in self.procs):
            self.spawn("openbox", ["openbox"], env=self.base_env())
            wait_for("openbox to manage the screen", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), 15)
        rc = os.path.join(self.dir, "tint2rc")
        with open(rc, "w") as f:
            f.write(f"rounded = 0\nborder_width = 0\nbackground_color = {background} 100\n"
                    "border_color = #000000 0\npanel_items = S\npanel_size = 100% 40\npanel_margin = 0 0\n"
                    "panel_padding = 4 4 4\npanel_background_id = 1\npanel_position = top center horizontal\n"
                    "panel_layer = top\npanel_dock = 0\nsystray_padding = 4 4 4\nsystray_background_id = 0\n"
                    "systray_icon_size = 24\n")
        panel = self.spawn("tint2", ["tint2", "-c", rc], env=self.base_env())
        wait_for("tint2 to take the system tray", lambda: "systray started" in panel.output(), 15)
        return panel

    def tray_icon_geometry(self, pid):
        """(x, y, width, height) on screen of the shell's classic tray icon once a panel has
        embedded it, else None."""
        out = self.run(["xwininfo", "-root", "-tree"])
        for m in re.finditer(r'(0x[0-9a-f]+) "Doravik[^"]*": \("doravik-desktop" "[^"]*"\)\s+'
                             r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', out):
            w, h, x, y = (int(m.group(i)) for i in range(2, 6))
            wid = int(m.group(1), 16)
            if 8 <= w <= 64 and 8 <= h <= 64 and y < 40 and self.window_pid(wid) == pid:
                return x, y, w, h
        return None

    def window_pid(self, wid):
        r = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_PID"], env=self.base_env(), capture_output=True,
                           text=True, timeout=5)
        m = re.search(r"= (\d+)", r.stdout)
        return int(m.group(1)) if m else None

    def main_window(self, shell, timeout=30):
        """The shell's one mapped top-level window (GTK briefly has others while it starts)."""
        def mapped():
            wins = [w[0] for w in self.toplevels(pid=shell.pid) if self.geometry(w[0])["mapped"]]
            if len(wins) > 1:
                raise HarnessError(f"expected one main window, found {wins}")
            return wins[0] if wins else None
        return wait_for("the main window", mapped, timeout)

    def geometry(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)])
        val = lambda key: re.search(rf"{key}:\s+(-?\d+)", out).group(1)
        state = re.search(r"Map State:\s+(\w+)", out).group(1)
        return {"x": int(val("Absolute upper-left X")), "y": int(val("Absolute upper-left Y")),
                "width": int(val("Width")), "height": int(val("Height")), "mapped": state == "IsViewable"}

    def focused_window(self):
        r = subprocess.run(["xdotool", "getwindowfocus"], env=self.base_env(), capture_output=True, text=True,
                           timeout=5)
        return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip().isdigit() else None

    def key(self, combo):
        self.run(["xdotool", "key", "--clearmodifiers", combo])

    def screenshot(self, name):
        path = os.path.join(self.dir, f"{name}.png")
        self.run(["import", "-window", "root", path], timeout=30)
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(path, os.path.join(ARTIFACTS, f"{self.name}-{name}.png"))
        return path

    def window_state_file(self):
        return os.path.join(self.state_home, "dev.doravik.desktop", ".window-state.json")


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-format", f"%[pixel:p{{{x},{y}}}]", "info:-"], capture_output=True,
                         text=True, timeout=30, check=True).stdout
    nums = [float(n) for n in re.findall(r"[\d.]+", out)]
    if "%" in out:
        nums = [n * 255 / 100 for n in nums]
    return tuple(round(n) for n in nums[:3])


def pixels(png, x, y, w, h):
    """The rectangle's pixels as (r, g, b) tuples, row by row."""
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, timeout=30, check=True).stdout
    return [tuple(out[i:i + 3]) for i in range(0, len(out) - 2, 3)]


def bright_fraction(png, x, y, w, h):
    """Share of pixels in the rectangle brighter than 50 % grey."""
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                          "-threshold", "50%", "-format", "%[fx:mean]", "info:-"], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    return float(out.strip())


def http_json(port, path, method="GET", body=None, timeout=5):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read().decode())


def wait_report(port, scenario, timeout=60):
    """The first report of `scenario` that the Console page posted to the example server."""
    def find():
        for rep in http_json(port, "/api/reports"):
            if rep.get("scenario") == scenario:
                return rep
        return None
    return wait_for(f"the Console page's report of scenario {scenario!r}", find, timeout, interval=0.25)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def isolate_network(hosts_lines):
    """Moves this test process, and so everything it starts afterwards, into a network namespace
    whose only interface is the loopback, and a mount namespace where /etc/hosts holds only
    `hosts_lines`. Names can then point at 127.0.0.1 as a hostile network's resolver would, and
    no request of the shell, its web view or its servers can leave the loopback, whatever host
    it names. False where namespaces cannot be had (not root)."""
    import ctypes
    CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        return False
    fd, path = tempfile.mkstemp(prefix="doravik-e2e-hosts-")
    with os.fdopen(fd, "w") as f:
        f.write("".join(line + "\n" for line in hosts_lines))
    os.chmod(path, 0o644)
    # The resolver of the web engine asks with AI_ADDRCONFIG, which answers nothing on a machine
    # whose only addresses are loopback ones: the namespace's loopback also gets an address of a
    # documentation range (RFC 5737), which reaches nothing beyond it either.
    for argv in (["mount", "--make-rprivate", "/"], ["mount", "--bind", path, "/etc/hosts"],
                 ["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "198.51.100.1/32", "dev", "lo"]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise HarnessError(f"{' '.join(argv)} failed: {r.stderr.strip()}")
    return True


class LoopbackProxy:
    """An HTTP proxy on 127.0.0.1 that answers every request itself by handing it to one local
    server (`upstream_port` on 127.0.0.1), whatever host the request names: pages of addresses
    this machine does not have can be shown without a byte going to those addresses. Records the
    absolute URL of every request."""

    def __init__(self, upstream_port):
        import http.client
        import http.server
        import threading
        proxy = self
        self.urls = []
        self._lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                with proxy._lock:
                    proxy.urls.append(self.path)
                m = re.match(r"^http://[^/]*(/.*)?$", self.path)
                if not m:
                    self.send_error(501, "this proxy relays plain http:// requests only")
                    return
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("proxy-connection", "connection", "keep-alive")}
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=10)
                try:
                    upstream.request(self.command, m.group(1) or "/", body=body, headers=headers)
                    r = upstream.getresponse()
                    data = r.read()
                finally:
                    upstream.close()
                self.send_response(r.status, r.reason)
                for k, v in r.getheaders():
                    if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = relay

            def do_CONNECT(self):
                with proxy._lock:
                    proxy.urls.append("CONNECT " + self.path)
                self.send_error(501, "no tunnels")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def requested(self):
        with self._lock:
            return list(self.urls)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Watchdog(Exception):
    pass


class ShellTestCase(unittest.TestCase):
    """Base of the end-to-end tests: a fresh Session per test (self.s), a watchdog that fails a
    test running longer than TEST_LIMIT_S, and the logs of every process printed on failure
    (the session's directory is then kept for a look)."""

    TEST_LIMIT_S = 150
    NOTIFICATION_SERVER = "dunst"  # or "fake" or "none" (see Session)
    FAKE_NOTIFICATIONS_ARGS = ()  # options of fake_notifications.py

    def setUp(self):
        def on_alarm(signum, frame):
            raise Watchdog(f"the test ran longer than {self.TEST_LIMIT_S}s")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(self.TEST_LIMIT_S)
        self.s = Session(self._testMethodName.replace("test_", "")[:40], notifications=self.NOTIFICATION_SERVER,
                         fake_notifications_args=self.FAKE_NOTIFICATIONS_ARGS)
        self.addCleanup(self._close_session)
        self.s.start()

    def _close_session(self):
        signal.alarm(0)
        result = getattr(self._outcome, "result", None)
        failed = bool(result and not result.wasSuccessful())
        if failed:
            for p in self.s.procs:
                out = p.output().strip()
                if out:
                    print(f"\n--- {p.name} ---\n{out[-4000:]}", file=sys.stderr)
            print(f"\n(session kept in {self.s.dir})", file=sys.stderr)
        self.s.close(keep=failed)

    def mapped(self, wid):
        return self.s.geometry(wid)["mapped"]

    def wait_shown_and_focused(self, wid, why=""):
        wait_for(f"{why}: the window to be shown", lambda: self.mapped(wid), 10)
        wait_for(f"{why}: the window to take the focus", lambda: self.s.focused_window() == wid, 10)
