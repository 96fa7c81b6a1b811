"""End-to-end tests of the command bridge on the real shell binary under Xvfb: a page that sends
hostile bodies through both routes, and a page that works on a large image while it keeps using
other commands. Each test runs in its own Session (X display, D-Bus, dunst, HOME)."""

import base64
import json
import os
import signal
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import http_json, wait_for  # noqa: E402


# Helpers of the page: a raw POST to the command scheme, and a message handed straight to the
# trusted script world (the route of pages whose policy blocks the scheme), each with any body.
PAGE_HELPERS = r"""
const IPC = 'fwipc://localhost/';
async function rawPath(path, body) {
  const r = await fetch(IPC + path, { method: 'POST', body: body, headers: { 'Content-Type': 'text/plain' } });
  return { ok: r.status === 200, status: r.status, type: r.headers.get('Content-Type'), text: await r.text() };
}
const raw = (cmd, body) => rawPath(encodeURIComponent(cmd), body);
let nextId = 1e9;
function viaMessage(cmd, body) {
  return new Promise((resolve) => {
    const id = ++nextId;
    const timer = setTimeout(() => resolve({ timeout: true }), 10000);
    document.addEventListener('__fw_ipc_response', function on(e) {
      const m = JSON.parse(e.detail);
      if (m.id !== id) return;
      clearTimeout(timer);
      document.removeEventListener('__fw_ipc_response', on);
      resolve({ ok: m.ok, bytes: m.bytes, text: m.text });
    });
    document.dispatchEvent(new CustomEvent('__fw_ipc_request',
      { detail: JSON.stringify({ id: id, cmd: cmd, bytes: false, body: body }) }));
  });
}
async function timed(promise) {
  const t = performance.now();
  const value = await promise;
  return [value, performance.now() - t];
}
const deep = (n) => '['.repeat(n) + ']'.repeat(n);
"""

HOSTILE_SCRIPT = PAGE_HELPERS + r"""
const out = {};
out.before = await bridge.invoke('get_server_status', {});
out.hugeNumber = await raw('set_server_endpoint', '{"endpoint":1e999999}');
out.invalidUtf8 = await raw('get_server_status', new Uint8Array([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d]));
out.nulAfter = await raw('get_server_status', '{}\u0000garbage');
out.deepTray = await raw('update_tray_status', '{"payload":' + deep(100000) + '}');
out.deepNotify = await raw('send_desktop_notification', '{"payload":' + deep(100000) + '}');
out.deepEmit = await raw('plugin:event|emit', '{"event":"x","payload":' + deep(100000) + '}');
out.badName = await rawPath('%FF%FE', '{}');
out.msgDeep = await viaMessage('update_tray_status', '{"payload":' + deep(100000) + '}');
out.msgNul = await viaMessage('get_server_status', '{}\u0000garbage');
out.msgHugeNumber = await viaMessage('plugin:event|emit', '{"event":"x","payload":1e999999}');
const [after, ms] = await timed(bridge.invoke('get_server_status', {}));
out.after = after;
out.afterMs = ms;
return out;
"""

IMAGE_SCRIPT = PAGE_HELPERS + r"""
const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const out = {};
// Another command while the image decodes, and again while its pixels are copied out.
const making = bridge.invoke('plugin:image|from_bytes', bytesOf(PNG));
[out.statusDuringDecode, out.msDuringDecode] = await timed(bridge.invoke('get_server_status', {}));
const made = await making;
out.width = made.width;
out.height = made.height;
const pixels = bridge.invoke('plugin:image|rgba', { rid: made.rid });
[out.statusDuringPixels, out.msDuringPixels] = await timed(bridge.invoke('get_server_status', {}));
const px = await pixels;
out.isArrayBuffer = px instanceof ArrayBuffer;
out.length = px.byteLength;
out.head = Array.from(new Uint8Array(px, 0, 8));
try {
  await bridge.invoke('plugin:image|from_bytes', bytesOf(TOO_LARGE));
  out.tooLarge = 'accepted';
} catch (e) {
  out.tooLarge = e;
}
await bridge.invoke('plugin:resources|close', { rid: made.rid });
// The other route answers raw bytes too (as base64, which the page half turns into an ArrayBuffer).
const small = await bridge.invoke('plugin:image|from_bytes', bytesOf(SMALL));
const viaMsg = await viaMessage('plugin:image|rgba', JSON.stringify({ rid: small.rid }));
out.messageBytes = viaMsg.bytes;
out.messageLength = atob(viaMsg.text).length;
return out;
"""


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(width, height, rows=None):
    """An all-black 8-bit grey PNG; `rows` of pixel data (default: all of them)."""
    rows = height if rows is None else rows
    raw = (b"\0" + b"\0" * width) * rows
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


class BridgeTest(harness.ShellTestCase):
    def run_script(self, scenario, script, **extra):
        port = harness.free_port()
        self.s.start_server(port, CONSOLE_SCENARIO=scenario)
        http_json(port, f"/api/scenarios/{scenario}", method="POST",
                  body=[{"name": scenario, "script": script}])
        shell = self.s.start_shell(port, **extra)
        self.s.main_window(shell)

        def report_or_death():
            # A shell that died of a body never posts the report: fail at once, not at the time-out.
            if not shell.running():
                return {"died": shell.output()[-2000:]}
            return next((r for r in http_json(port, "/api/reports") if r.get("scenario") == scenario), None)
        report = wait_for(f"the report of scenario {scenario!r}", report_or_death, 90, interval=0.25)
        self.assertNotIn("died", report, "the shell ended while the page sent its calls")
        self.assertEqual(len(report["results"]), 1, report)
        result = report["results"][0]
        self.assertTrue(result["ok"], result)
        return shell, result["value"]

    def assert_rejected(self, answer, part, what):
        self.assertFalse(answer.get("ok"), f"{what}: {answer}")
        self.assertNotIn("timeout", answer, what)
        text = json.loads(answer["text"])
        self.assertIsInstance(text, str, what)
        self.assertIn(part, text, what)

    def test_hostile_bodies_are_rejected_and_the_shell_stays_up_and_answers(self):
        shell, out = self.run_script("hostile", HOSTILE_SCRIPT)
        self.assertEqual(out["before"]["state"], out["after"]["state"], out)
        self.assert_rejected(out["hugeNumber"], "a number is out of range", "1e999999")
        self.assert_rejected(out["invalidUtf8"], "not valid JSON (at byte", "invalid UTF-8")
        self.assertEqual(out["invalidUtf8"]["status"], 400)
        self.assert_rejected(out["nulAfter"], "NUL byte", "{} then NUL")
        for key in ("deepTray", "deepNotify", "deepEmit", "msgDeep"):
            self.assert_rejected(out[key], "nested more than 128 levels deep", key)
        self.assert_rejected(out["badName"], "not valid UTF-8", "a name of raw bytes")
        self.assert_rejected(out["msgNul"], "NUL byte", "{} then NUL by message")
        self.assert_rejected(out["msgHugeNumber"], "a number is out of range", "1e999999 by message")
        self.assertLess(out["afterMs"], 1000, out)
        self.assertTrue(shell.running(), shell.output())
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())

    def test_a_large_image_is_worked_on_while_other_commands_still_answer(self):
        png = grey_png(4096, 4096)
        too_large = grey_png(4097, 4096, rows=1)
        script = (f"const PNG = {json.dumps(base64.b64encode(png).decode())};\n"
                  f"const TOO_LARGE = {json.dumps(base64.b64encode(too_large).decode())};\n"
                  f"const SMALL = {json.dumps(base64.b64encode(grey_png(3, 2)).decode())};\n" + IMAGE_SCRIPT)
        shell, out = self.run_script("image", script)
        self.assertEqual((out["width"], out["height"]), (4096, 4096), out)
        self.assertTrue(out["isArrayBuffer"], out)
        self.assertEqual(out["length"], 4096 * 4096 * 4)
        self.assertEqual(out["head"], [0, 0, 0, 255, 0, 0, 0, 255])
        for key in ("statusDuringDecode", "statusDuringPixels"):
            self.assertIn("state", out[key], out)
        # Generous bounds: the main thread is never the one decoding or copying.
        self.assertLess(out["msDuringDecode"], 1000, out)
        self.assertLess(out["msDuringPixels"], 1000, out)
        self.assertIsInstance(out["tooLarge"], str, out)
        self.assertIn("the image is too large: 4097x4096", out["tooLarge"])
        self.assertTrue(out["messageBytes"], out)
        self.assertEqual(out["messageLength"], 3 * 2 * 4)
        self.assertTrue(shell.running(), shell.output())
        shell.signal(signal.SIGTERM)
        self.assertEqual(shell.wait(20), 0, shell.output())


if __name__ == "__main__":
    unittest.main()
