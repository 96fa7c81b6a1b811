"""The installation as a desktop meets it: the desktop entry and the AppStream metadata pass their
validators, the icons are the start page's mark, and the Debian package (built by the CTest test
package.build) holds a stripped program with its files, passes lintian, and runs from the tree it
unpacks to. Nothing is installed on the machine: the package is unpacked into a temporary root."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import test_desktop_integration as desktop  # noqa: E402

ROOT = harness.ROOT
APP_ID = "dev.doravik.desktop"
PACKAGING = os.path.join(ROOT, "packaging")
DESKTOP_ENTRY = os.path.join(PACKAGING, f"{APP_ID}.desktop")
METAINFO = os.path.join(PACKAGING, f"{APP_ID}.metainfo.xml")
THEME_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
PACKAGE_DIR = os.environ.get("DORAVIK_PACKAGE_DIR") or os.path.join(ROOT, "build", "tests", "package", "out")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def rgba(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True,
                          timeout=60).stdout


def validate_desktop_entry(path):
    """desktop-file-validate's complaints about the entry (empty when it passes). A validator older
    than version 1.5 of the format knows neither the version nor its SingleMainWindow key; it then
    checks the entry as a 1.4 one without that key."""
    with tempfile.TemporaryDirectory() as d:
        probe = os.path.join(d, "probe.desktop")
        with open(probe, "w") as f:
            f.write("[Desktop Entry]\nVersion=1.5\nType=Application\nName=Probe\nExec=true\n")
        knows_1_5 = run(["desktop-file-validate", probe]).returncode == 0
        if not knows_1_5:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"(?m)^Version=1\.5$", "Version=1.4", text)
            text = re.sub(r"(?m)^SingleMainWindow=.*\n", "", text)
            path = os.path.join(d, os.path.basename(path))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        r = run(["desktop-file-validate", path])
        return (r.stdout + r.stderr).strip() if r.returncode != 0 or r.stdout.strip() else ""


def entry_values(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                values[k] = v
    return values


class DesktopFilesTest(unittest.TestCase):

    def test_the_desktop_entry_validates(self):
        self.assertEqual(validate_desktop_entry(DESKTOP_ENTRY), "")
        entry = entry_values(DESKTOP_ENTRY)
        for key, value in {"Exec": "doravik-desktop", "Icon": APP_ID, "StartupNotify": "true",
                           "StartupWMClass": "doravik-desktop", "SingleMainWindow": "true",
                           "X-GNOME-UsesNotifications": "true"}.items():
            self.assertEqual(entry.get(key), value, key)
        self.assertTrue(entry.get("Keywords", "").endswith(";"), "Keywords is a list")

        # The validator does catch a broken entry, also through the 1.4 fallback.
        with tempfile.TemporaryDirectory() as d:
            broken = os.path.join(d, f"{APP_ID}.desktop")
            with open(DESKTOP_ENTRY, encoding="utf-8") as f:
                text = f.read()
            with open(broken, "w", encoding="utf-8") as f:
                f.write(text.replace("Categories=Development;", "Categories=NoSuchCategory;"))
            self.assertIn("NoSuchCategory", validate_desktop_entry(broken))

    def test_the_appstream_metadata_validates(self):
        r = run(["appstreamcli", "validate", "--no-net", METAINFO])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(METAINFO, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)

    def test_the_icons_are_the_start_pages_mark_rendered_in_every_size(self):
        with tempfile.TemporaryDirectory() as fresh:
            r = run(["bash", os.path.join(ROOT, "scripts", "render-icons.sh"), fresh])
            self.assertEqual(r.returncode, 0, r.stderr)
            committed = os.path.join(ROOT, "icons")
            svg = os.path.join("hicolor", "scalable", "apps", f"{APP_ID}.svg")
            with open(os.path.join(fresh, svg), "rb") as a, open(os.path.join(committed, svg), "rb") as b:
                self.assertEqual(b.read(), a.read(), "the scalable icon is the start page's mark")

            pngs = {os.path.join("hicolor", f"{s}x{s}", "apps", f"{APP_ID}.png"): s for s in THEME_SIZES}
            pngs.update({"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "icon.png": 512})
            for name, size in pngs.items():
                with self.subTest(icon=name):
                    path = os.path.join(committed, name)
                    self.assertEqual(png_size(path), (size, size))
                    # Pixels, not bytes: another librsvg may encode or round a little differently.
                    self.assert_close(rgba(path), rgba(os.path.join(fresh, name)), name)
            with open(os.path.join(committed, "32x32.rgba"), "rb") as f:
                self.assert_close(f.read(), rgba(os.path.join(committed, "32x32.png")), "32x32.rgba")

    def assert_close(self, a, b, what):
        self.assertEqual(len(a), len(b), what)
        worst = max((abs(x - y) for x, y in zip(a, b)), default=0)
        self.assertLessEqual(worst, 8, f"{what} is stale: run scripts/render-icons.sh")


class UnpackedPackage:
    """The package unpacked into a temporary root, shared by the tests of one class."""

    @classmethod
    def setUpClass(cls):
        cls.unpack()

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    @classmethod
    def unpack(cls):
        debs = glob.glob(os.path.join(PACKAGE_DIR, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one package in {PACKAGE_DIR} (made by the test package.build), "
                                 f"found {debs}")
        cls.deb = debs[0]
        cls.root = tempfile.mkdtemp(prefix="doravik-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)
        cls.control = {}
        for line in run(["dpkg-deb", "-f", cls.deb]).stdout.splitlines():
            if ":" in line and not line.startswith(" "):
                k, v = line.split(":", 1)
                cls.control[k] = v.strip()

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, "usr", *parts)


class PackageTest(UnpackedPackage, unittest.TestCase):

    def test_the_package_holds_the_program_its_desktop_files_and_debian_documents(self):
        binary = self.path("bin", "doravik-desktop")
        self.assertTrue(os.access(binary, os.X_OK))
        sections = run(["readelf", "-S", "-W", binary]).stdout
        self.assertNotIn(".symtab", sections, "the program is stripped")
        self.assertNotIn(".debug_info", sections, "the program is stripped")

        # Dependencies come from the shared libraries the program links.
        depends = self.control.get("Depends", "")
        for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libc6"):
            self.assertIn(lib, depends)
        # and the updater's, which it opens only when an update needs them.
        for lib in ("libcurl4", "libarchive13"):
            self.assertIn(lib, depends)

        self.assertEqual(validate_desktop_entry(self.path("share", "applications", f"{APP_ID}.desktop")), "")
        for s in THEME_SIZES:
            self.assertEqual(png_size(self.path("share", "icons", "hicolor", f"{s}x{s}", "apps", f"{APP_ID}.png")),
                             (s, s))
        self.assertTrue(os.path.isfile(self.path("share", "icons", "hicolor", "scalable", "apps", f"{APP_ID}.svg")))
        # The metadata, its desktop entry and its icons, checked as the installed tree.
        r = run(["appstreamcli", "validate-tree", "--no-net", self.root])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(self.path("share", "metainfo", f"{APP_ID}.metainfo.xml")))

        doc = self.path("share", "doc", "doravik-desktop")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            self.assertEqual(f.readline().strip(), "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        for gz in (os.path.join(doc, "changelog.Debian.gz"), self.path("share", "man", "man1", "doravik-desktop.1.gz")):
            with open(gz, "rb") as f:
                head = f.read(10)
            # gzip -9n: no name and no time in the header, so the same sources give the same package.
            self.assertEqual(head[:2], b"\x1f\x8b", gz)
            self.assertEqual(head[3] & 0x08, 0, f"{gz} stores no file name")
            self.assertEqual(head[4:8], b"\0\0\0\0", f"{gz} stores no time")
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith(f"doravik-desktop ({self.control['Version']}) "))

        # Nothing of the build tree or the tests.
        for dirpath, _, files in os.walk(self.root):
            for name in files:
                self.assertFalse(name.endswith((".o", ".a", ".py", ".cmake")), os.path.join(dirpath, name))

    def test_lintian_reports_no_error(self):
        r = run(["lintian", "--fail-on", "error", "--display-info", self.deb], timeout=300)
        tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIX]: ", line)]
        print("\n".join(tags) or "lintian: no tags", file=sys.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])


class UnpackedShellTest(UnpackedPackage, desktop.DesktopShell, harness.ShellTestCase):

    def test_the_unpacked_program_has_its_window_class_icon_and_resources(self):
        share = self.path("share")
        # The unpacked tree stands in for /usr: its share directory comes first.
        env = {"XDG_DATA_DIRS": f"{share}:/usr/local/share:/usr/share"}
        entry = entry_values(os.path.join(share, "applications", f"{APP_ID}.desktop"))
        _, shell, wid = self.start(self.path("bin", "doravik-desktop"), **env)
        self.assertEqual(self.window_class(wid), [entry["StartupWMClass"]] * 2)
        self.assertEqual(self.icon_sizes(wid), [(s, s) for s in desktop.WINDOW_ICON_SIZES])
        self.stop(shell)
        self.assertEqual(self.resource_dir(self.path("bin", "doravik-desktop"), **env)["value"],
                         os.path.join(share, "doravik-desktop"))


if __name__ == "__main__":
    unittest.main()
