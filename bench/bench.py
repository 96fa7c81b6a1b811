#!/usr/bin/env python3
"""The shell beside Debian's Chromium in app mode and a bare WebKitGTK window, all under the same
Xvfb screen and D-Bus session.

Each measure runs every side in one run, alternating the order, several times, and prints the
medians and each side's ratio to Chromium. The bare window (bare_webkit.c) is the floor of the
shell's engine: it loads the Console directly, with nothing of the shell around it. Launches are
timed with a fresh profile (nothing on disk) and with a warm one (the same profile as the run
before, after one launch that is not counted). Nothing here fails on a time: the figures are
printed, and the exit status only says whether the measurements could be taken.

  bench.py --shell build/doravik-desktop --xwatch X [--bare build/bench/bare_webkit] [--runs 5]
           [--idle-runs 2] [--only launch,start,idle,bridge] [--profiles fresh,warm]
           [--variant NAME=VAR=VALUE[,VAR=VALUE]]...   extra shell configurations beside the default
           [--build NAME=PATH]...                       another shell binary beside the default
"""
import argparse
import json
import os
import queue
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCREEN = (1440, 900)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def percentile(xs, p):
    if not xs:
        return float("nan")
    s = sorted(xs)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


# --- processes -------------------------------------------------------------------------------

def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])  # utime + stime
    return total


def kill_tree(proc, grace=5.0):
    pids = tree(proc.pid)
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    except ProcessLookupError:
        pass
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    # Let the screen go back to the bare root before the next side starts.
    time.sleep(0.3)


# --- the environment ----------------------------------------------------------------------------

class Session:
    def __init__(self, scratch):
        self.scratch = scratch
        self.procs = []
        self.display = self._start_xvfb()
        self.env = dict(os.environ, DISPLAY=self.display)
        for k in ("WAYLAND_DISPLAY", "DORAVIK_PORT", "PORT", "DORAVIK_SERVER_ENTRY", "DORAVIK_GLOBAL_SHORTCUT"):
            self.env.pop(k, None)
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True, env=self.env).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
        self.dbus_pid = int(out[1])

    def _start_xvfb(self):
        for n in range(140, 200):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
                                  "-br", "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.procs.append(p)
                    return f":{n}"
                if p.poll() is not None:
                    break
                time.sleep(0.05)
            p.kill()
        raise SystemExit("bench: could not start Xvfb")

    def close(self):
        try:
            os.kill(self.dbus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        for p in self.procs:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class BenchServer:
    """The healthy server, already running before either side starts."""

    def __init__(self, env):
        self.port = free_port()
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "bench_server.mjs"), "--port", str(self.port)],
                                     stdout=subprocess.PIPE, text=True, env=env)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("listening", 10)

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ", 2)
            data = json.loads(parts[2]) if len(parts) > 2 else None
            self.lines.put((parts[0], int(parts[1]), data))

    def drain(self):
        while not self.lines.empty():
            self.lines.get_nowait()

    def wait_for(self, event, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                name, at, data = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if name == event:
                return at, data

    def set_mode(self, mode):
        import urllib.request
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/bench/mode", data=json.dumps(mode).encode(),
                                     method="POST")
        urllib.request.urlopen(req, timeout=5).read()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


# --- the two sides --------------------------------------------------------------------------------

class Side:
    def __init__(self, name, session, scratch):
        self.name, self.session, self.scratch = name, session, scratch
        self.counter = 0
        self.profile = "fresh"

    def fresh_dir(self):
        """A new profile for each launch, or with the warm profile the same one every time."""
        if self.profile == "warm":
            d = os.path.join(self.scratch, f"{self.name}-warm")
            os.makedirs(d, exist_ok=True)
            return d
        self.counter += 1
        d = os.path.join(self.scratch, f"{self.name}-{self.counter}")
        os.makedirs(d)
        return d

    def home_env(self, d):
        """A HOME and per-user directories of its own, so no side sees another's files."""
        os.chmod(d, 0o700)
        return dict(self.session.env, HOME=d, XDG_RUNTIME_DIR=d, XDG_CACHE_HOME=f"{d}/.cache",
                    XDG_CONFIG_HOME=f"{d}/.config", XDG_DATA_HOME=f"{d}/.local/share",
                    XDG_STATE_HOME=f"{d}/.local/state")


class Shell(Side):
    def __init__(self, name, session, scratch, binary, extra_env):
        super().__init__(name, session, scratch)
        self.binary, self.extra_env = binary, extra_env

    def start(self, port, entry=None):
        """The shell with its own HOME and per-user directories (new ones for a fresh profile)."""
        env = self.home_env(self.fresh_dir())
        env["DORAVIK_PORT"] = str(port)
        if entry:
            env["DORAVIK_SERVER_ENTRY"] = entry
        env.update(self.extra_env)
        return subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Chromium(Side):
    def start_url(self, url):
        d = self.fresh_dir()
        args = ["chromium", f"--app={url}", f"--user-data-dir={d}", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-gpu",
                f"--window-size={SCREEN[0]},{SCREEN[1]}", "--window-position=0,0"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        env = dict(self.session.env, HOME=d)
        return subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, port, entry=None):
        return self.start_url(f"http://127.0.0.1:{port}/")


class BareWebKit(Side):
    def __init__(self, name, session, scratch, binary):
        super().__init__(name, session, scratch)
        self.binary = binary

    def start_url(self, url):
        return subprocess.Popen([self.binary, url], env=self.home_env(self.fresh_dir()), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def start(self, port, entry=None):
        return self.start_url(f"http://127.0.0.1:{port}/")


# --- the measures -----------------------------------------------------------------------------------

def launch_to_console(side, server, settle):
    """exec → the server sees the Console page request; then the settled PSS of the process tree."""
    server.set_mode({"kind": "idle"})
    server.drain()
    t0 = time.monotonic_ns()
    proc = side.start(server.port)
    seen = server.wait_for("console", 30)
    result = {}
    if seen:
        result["launch_ms"] = (seen[0] - t0) / 1e6
        server.wait_for("loaded", 10)
        time.sleep(settle)
        result["pss_mib"] = pss_kib(tree(proc.pid)) / 1024.0
    kill_tree(proc)
    return result


def idle_cpu(side, server, seconds):
    server.set_mode({"kind": "idle"})
    server.drain()
    proc = side.start(server.port)
    result = {}
    if server.wait_for("console", 30) and server.wait_for("loaded", 10):
        time.sleep(3)
        before = cpu_ticks(tree(proc.pid))
        time.sleep(seconds)
        after = cpu_ticks(tree(proc.pid))
        result["idle_cpu_ms"] = (after - before) * 1000.0 / os.sysconf("SC_CLK_TCK")
    kill_tree(proc)
    return result


def start_page_shown(side, xwatch, never_ready_entry, splash_url):
    watcher = subprocess.Popen([xwatch, "--timeout", "20"], stdout=subprocess.PIPE, text=True, env=side.session.env)
    time.sleep(0.2)  # the watcher is polling before anything is started
    t0 = time.monotonic_ns()
    if isinstance(side, (Chromium, BareWebKit)):
        proc = side.start_url(splash_url)
    else:
        proc = side.start(free_port(), entry=never_ready_entry)
    out, _ = watcher.communicate(timeout=30)
    kill_tree(proc)
    if watcher.returncode != 0:
        return {}
    return {"start_page_ms": (int(out.strip()) - t0) / 1e6}


def bridge_round_trip(side, server, blocks, calls):
    server.set_mode({"kind": "roundtrip", "blocks": blocks, "calls": calls})
    server.drain()
    proc = side.start(server.port)
    got = server.wait_for("roundtrip", 120)
    kill_tree(proc)
    if not got:
        return None
    return got[1]


# --- printing ------------------------------------------------------------------------------------------

def fmt(v):
    return "—" if v is None or v != v else (f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}" if abs(v) < 1000 else f"{v:.0f}")


def row(label, unit, shell, peer=None, lower_is_better=True):
    ratio = "—"
    if peer not in (None, 0) and shell is not None and shell == shell and peer == peer:
        ratio = f"{shell / peer:.2f}"
    print(f"  {label:<44} {fmt(shell):>10} {fmt(peer):>10} {ratio:>7}  {unit}")


def header(title, peer_name="chromium"):
    print(f"\n{title}")
    print(f"  {'':<44} {'shell':>10} {peer_name:>10} {'ratio':>7}")


def table(title, sides, reference, rows):
    """One column per side: its median and, in brackets, its ratio to the reference side."""
    print(f"\n{title}")
    print(f"  {'':<46}" + "".join(f"{s:>20}" for s in sides))
    for label, unit, values in rows:
        ref = values.get(reference)
        cells = []
        for s in sides:
            v = values.get(s)
            cell = fmt(v)
            if s != reference and v == v and v is not None and ref not in (None, 0) and ref == ref:
                cell += f" ({v / ref:.2f})"
            cells.append(cell)
        print(f"  {label + ' (' + unit + ')':<46}" + "".join(f"{c:>20}" for c in cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--xwatch", required=True)
    ap.add_argument("--bare", help="the bare WebKitGTK window (bench/bare_webkit.c), a second peer")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-runs", type=int, default=2)
    ap.add_argument("--idle-seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--only", default="launch,start,idle,bridge")
    ap.add_argument("--profiles", default="fresh,warm", help="launch profiles: fresh, warm or both")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=VAR=VALUE[,VAR=VALUE]: one more shell configuration beside the default")
    ap.add_argument("--build", action="append", default=[], help="NAME=PATH: another shell binary beside the default")
    ap.add_argument("--json", help="also write the raw figures here")
    a = ap.parse_args()
    only = set(a.only.split(","))
    profiles = [p for p in a.profiles.split(",") if p in ("fresh", "warm")]

    scratch = tempfile.mkdtemp(prefix="doravik-bench-")
    session = Session(scratch)
    server = BenchServer(session.env)
    shells = [Shell("shell", session, scratch, a.shell, {})]
    for b in a.build:
        name, _, path = b.partition("=")
        shells.append(Shell(name, session, scratch, path, {}))
    for v in a.variant:
        name, _, assignments = v.partition("=")
        env = dict(kv.split("=", 1) for kv in assignments.split(",") if kv)
        shells.append(Shell(name, session, scratch, a.shell, env))
    peer = Chromium("chromium", session, scratch)
    peers = [peer] + ([BareWebKit("bare webkit", session, scratch, a.bare)] if a.bare else [])
    sides = peers + shells
    names = [s.name for s in sides]
    raw = {s.name: {} for s in sides}

    never_ready = os.path.join(scratch, "never-ready.js")
    with open(never_ready, "w") as f:
        f.write("setInterval(() => {}, 1000);\n")
    splash_url = "file://" + os.path.join(ROOT, "splash", "index.html")

    def alternate(runs, measure, suffix="", warmup=False):
        if warmup:
            for s in sides:
                measure(s)
        for r in range(runs):
            order = sides if r % 2 == 0 else list(reversed(sides))
            for s in order:
                for k, v in (measure(s) or {}).items():
                    raw[s.name].setdefault(k + suffix, []).append(v)

    def set_profile(p):
        for s in sides:
            s.profile = p

    try:
        print(f"machine: {machine()}")
        if "launch" in only:
            for p in profiles:
                set_profile(p)
                alternate(a.runs, lambda s: launch_to_console(s, server, a.settle), "_" + p, warmup=p == "warm")
            set_profile("fresh")
        if "start" in only:
            alternate(a.runs, lambda s: start_page_shown(s, a.xwatch, never_ready, splash_url))
        if "idle" in only:
            alternate(a.idle_runs, lambda s: idle_cpu(s, server, a.idle_seconds))
        rt = {}
        if "bridge" in only:
            for s in shells:
                got = bridge_round_trip(s, server, blocks=10, calls=200)
                if got:
                    rt[s.name] = got
                    raw[s.name]["round_trip"] = got
    finally:
        server.close()
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)

    def med(key):
        return {n: median(raw[n].get(key, [])) for n in names}

    rows = []
    for p in profiles:
        rows.append((f"exec → Console page requested, {p}", "ms", med(f"launch_ms_{p}")))
    rows.append(("exec → start page shown", "ms", med("start_page_ms")))
    for p in profiles:
        rows.append((f"memory, PSS of the process tree, {p}", "MiB", med(f"pss_mib_{p}")))
    rows.append((f"idle CPU over {a.idle_seconds:.0f} s (process tree)", "ms", med("idle_cpu_ms")))
    rows = [r for r in rows if any(v == v for v in r[2].values())]
    variants = "; ".join(f"{s.name}: {' '.join(f'{k}={v}' for k, v in s.extra_env.items())}" for s in shells
                         if s.extra_env)
    table(f"Launch, memory and idle (medians of {a.runs} runs; idle of {a.idle_runs}; ratio to chromium)"
          + (f" [{variants}]" if variants else ""), names, peer.name, rows)
    for s in shells:
        title = "" if s.name == "shell" else f" [{s.name}]"
        if s.name in rt:
            got = rt[s.name]
            b, f = got["times"]["bridge"], got["times"]["fetch"]
            calls = 10 * len(b)  # each figure is the mean of a group of ten calls
            header(f"Bridge round trip from the Console page{title} ({calls} calls each, timed in tens)", "fetch()")
            row("median latency", "ms", median(b), median(f))
            row("99th percentile latency", "ms", percentile(b, 99), percentile(f, 99))
            row("calls per second", "1/s", calls / (got["wall"]["bridge"] / 1000.0),
                10 * len(f) / (got["wall"]["fetch"] / 1000.0))
        elif "bridge" in only:
            print(f"  bridge round trip{title}: no result (the page did not report)")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(raw, f, indent=1)
    missing = [n for n in names if "launch" in only and profiles and not any(k.startswith("launch_ms") for k in raw[n])]
    if missing:
        print(f"\nno launch figure for: {', '.join(missing)}", file=sys.stderr)
        return 1
    return 0


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    def version(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout.strip().splitlines()[0]
        except Exception:
            return "?"
    webkit = "?"
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True, text=True,
                                timeout=10).stdout.strip()
    except Exception:
        pass
    return (f"{os.cpu_count()} × {cpu}, {mem:.0f} GiB; Xvfb {SCREEN[0]}x{SCREEN[1]}, no GPU; "
            f"WebKitGTK {webkit}; {version(['chromium', '--version'])}")


if __name__ == "__main__":
    sys.exit(main())
