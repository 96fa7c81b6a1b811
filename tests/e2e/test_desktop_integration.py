"""The shell as a Linux desktop meets it: the window class that the desktop entry names, the
window icon from the icon theme, and a copy of the binary outside its build directory that takes
nothing from the source tree it was built from."""

import os
import re
import shutil
import signal
import unittest

import harness
from harness import http_json, wait_report

APP_ID = "dev.doravik.desktop"
DESKTOP_ENTRY = os.path.join(harness.ROOT, "packaging", f"{APP_ID}.desktop")
ICONS = os.path.join(harness.ROOT, "icons", "hicolor")
WINDOW_ICON_SIZES = [16, 24, 32, 48, 64, 128]


def desktop_entry_value(path, key):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def icon_installed_system_wide():
    dirs = (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    return any(os.path.exists(os.path.join(d, "icons", "hicolor", "48x48", "apps", f"{APP_ID}.png")) for d in dirs if d)


class DesktopShell:
    """What these tests look at in a shell's window; mixed into a harness.ShellTestCase."""

    def xprop(self, wid, prop):
        return self.s.run(["xprop", "-id", str(wid), prop], timeout=30)

    def window_class(self, wid):
        return re.findall(r'"([^"]*)"', self.xprop(wid, "WM_CLASS"))

    def icon_sizes(self, wid):
        """The (width, height) of each image in the window's _NET_WM_ICON."""
        out = self.xprop(wid, "_NET_WM_ICON")
        return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out)]

    def start(self, binary=None, steps=None, **env):
        """A server (with a scenario of `steps` for its Console page), then the shell: the build's
        binary, or the one at `binary`, with `env` added to its environment."""
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO="steps")
        if steps is not None:
            http_json(port, "/api/scenarios/steps", method="POST", body=steps)
        shell = self.s.spawn("shell", [binary or harness.BINARY], env=self.s.shell_env(port, **env), cwd=self.s.home)
        return port, shell, self.s.main_window(shell)

    def resource_dir(self, binary=None, **env):
        """The answer to the Console page's question for the resource directory."""
        steps = [{"name": "resource", "cmd": "plugin:path|resolve_directory", "args": {"directory": "resource"}}]
        port, shell, _ = self.start(binary, steps, **env)
        result = wait_report(port, "steps")["results"][0]
        self.stop(shell)
        return result

    def stop(self, shell):
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())


class DesktopIntegrationTest(DesktopShell, harness.ShellTestCase):

    def test_the_window_class_is_the_startup_wm_class_of_the_desktop_entry(self):
        wm_class = desktop_entry_value(DESKTOP_ENTRY, "StartupWMClass")
        self.assertTrue(wm_class)
        _, shell, wid = self.start()
        # Both halves: desktops differ in which one they compare with the entry.
        self.assertEqual(self.window_class(wid), [wm_class, wm_class])
        self.stop(shell)

    def test_the_window_icon_comes_from_the_icon_theme_by_name_else_from_the_built_in_image(self):
        if icon_installed_system_wide():
            self.skipTest(f"{APP_ID} is installed in the system's icon theme")
        _, shell, wid = self.start()
        self.assertEqual(self.icon_sizes(wid), [(32, 32)], "the built-in 32 x 32 image")
        self.stop(shell)

        # The user's own icon directory, where a per-user install puts it.
        shutil.copytree(ICONS, os.path.join(self.s.home, ".local", "share", "icons", "hicolor"))
        _, shell, wid = self.start()
        # Every size up to 128 px: one X property cannot carry a 256 px image beside them.
        self.assertEqual(self.icon_sizes(wid), [(s, s) for s in WINDOW_ICON_SIZES])
        self.stop(shell)

    def test_a_copy_outside_the_build_directory_takes_no_resources_from_the_source_tree(self):
        # Run from its build directory, the binary uses the source tree.
        self.assertEqual(os.path.realpath(self.resource_dir()["value"]), os.path.realpath(harness.ROOT))

        copy = os.path.join(self.s.dir, "opt", "bin", "doravik-desktop")
        os.makedirs(os.path.dirname(copy))
        shutil.copy2(harness.BINARY, copy)
        result = self.resource_dir(copy)
        self.assertFalse(result["ok"], result)
        self.assertIn("not known", str(result.get("error")))

        # Installed beside its share directory, it uses that.
        share = os.path.join(self.s.dir, "opt", "share", "doravik-desktop")
        os.makedirs(share)
        self.assertEqual(self.resource_dir(copy)["value"], share)


if __name__ == "__main__":
    unittest.main()
