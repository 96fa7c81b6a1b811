// The start page in headless Chromium, driven through a scripted command bridge.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  answer,
  deferred,
  launchBrowser,
  openPage,
  rejection,
  sleep,
  startServer,
  status,
  until,
  view,
} from "./harness.mjs";

const T = { timeout: 30_000 };
const INSTALL_HINT =
  "Install Node.js and @doravik/cli (npm i -g @doravik/cli) or start `doravik --no-open` in a terminal, then click Retry.";

let browser;
let server;
const opened = [];

before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});

after(async () => {
  for (const context of opened) await context.close().catch(() => {});
  await server?.close();
  await browser?.close();
});

async function open(options) {
  const session = await openPage(browser, server, options);
  opened.push(session.context);
  return session;
}

async function settledView(page, bridge, expectedText) {
  await until(async () => (await view(page)).statusText === expectedText, `status text "${expectedText}"`);
  return view(page);
}

describe("status display", () => {
  const cases = [
    {
      name: "starting with an empty message and host ::1 names the bracketed endpoint",
      status: status({ state: "starting", host: "::1", port: 4141, message: "" }),
      text: "Starting local Doravik server on [::1]:4141…",
      want: { dotError: false, dotAnimation: "pulse", errorShown: false, actionsShown: false, companionShown: false },
    },
    {
      name: "starting with a message shows the message",
      status: status({ state: "starting", message: "Checking for running Doravik server on 127.0.0.1:4141…" }),
      text: "Checking for running Doravik server on 127.0.0.1:4141…",
      want: { dotError: false, errorShown: false, actionsShown: false },
    },
    {
      name: "error with an error text shows it in the box, not the message",
      status: status({ state: "error", message: "Server exited early", error: "spawn node ENOENT" }),
      text: "Could not connect to local Doravik server",
      want: {
        dotError: true,
        dotAnimation: "none",
        errorShown: true,
        errorText: "spawn node ENOENT",
        actionsShown: true,
        companionShown: false,
      },
    },
    {
      name: "error with a null error shows the install hint",
      status: status({ state: "error", message: "ignored", error: null }),
      text: "Could not connect to local Doravik server",
      want: { dotError: true, dotAnimation: "none", errorShown: true, errorText: INSTALL_HINT, actionsShown: true },
    },
    {
      name: "waiting shows the companion panel and the listening text",
      status: status({ state: "waiting", host: "192.168.1.20", port: 4242, message: "" }),
      text: "Listening for local Doravik engine on 192.168.1.20:4242…",
      want: { dotError: false, companionShown: true, errorShown: false, actionsShown: false, badge: "192.168.1.20:4242" },
    },
    {
      name: "ready without a url is shown as loading with its message",
      status: status({ state: "ready", url: "", message: "Doravik server is ready" }),
      text: "Doravik server is ready",
      want: { dotError: false, errorShown: false, actionsShown: false },
    },
    {
      name: "a status with port 0 leaves the badge alone and uses 4141 in texts",
      status: status({ state: "starting", host: "10.0.0.5", port: 0, message: "" }),
      text: "Starting local Doravik server on 10.0.0.5:4141…",
      want: { badge: "127.0.0.1:4141", field: "127.0.0.1:4141" },
    },
  ];

  for (const c of cases) {
    test(c.name, T, async () => {
      const { page, bridge, errors } = await open();
      bridge.status = c.status;
      const seen = await settledView(page, bridge, c.text);
      for (const [key, value] of Object.entries(c.want)) assert.equal(seen[key], value, key);
      assert.equal(page.url(), server.origin + "/", "no navigation");
      assert.deepEqual(errors, []);
    });
  }

  test("an error followed by starting hides the error box and Retry and pulses green again", T, async () => {
    const { page, bridge } = await open();
    bridge.status = status({ state: "error", error: "probe failed" });
    await settledView(page, bridge, "Could not connect to local Doravik server");
    bridge.status = status({ state: "starting", message: "" });
    const seen = await settledView(page, bridge, "Starting local Doravik server on 127.0.0.1:4141…");
    assert.equal(seen.errorShown, false);
    assert.equal(seen.actionsShown, false);
    assert.equal(seen.dotError, false);
    assert.equal(seen.dotAnimation, "pulse");
  });

  test("status events are applied like poll answers", T, async () => {
    const { page, bridge } = await open();
    bridge.handler = (cmd) => (cmd === "get_server_status" ? deferred().promise : undefined);
    await page.evaluate((detail) => {
      window.dispatchEvent(new CustomEvent("doravik:server-status", { detail }));
    }, status({ state: "error", error: "from the event" }));
    const seen = await view(page);
    assert.equal(seen.errorText, "from the event");
    assert.equal(seen.actionsShown, true);
  });

  test("without the bridge the page keeps its first texts and invoke rejects", T, async () => {
    const { page, errors } = await open({ withBridge: false });
    const message = await page.evaluate(() => invoke("get_server_status").then(() => "resolved", (e) => e.message));
    assert.match(message, /bridge is unavailable/);
    await sleep(600);
    const seen = await view(page);
    assert.equal(seen.statusText, "Connecting to local Doravik server…");
    assert.equal(seen.errorShown, false);
    assert.deepEqual(errors, []);
  });

  test("polling asks for the status about every 250 ms", T, async () => {
    const { bridge } = await open();
    await until(() => bridge.count("get_server_status") >= 5, "five polls");
    const times = bridge.calls.filter((c) => c.cmd === "get_server_status").map((c) => c.at);
    const span = times[4] - times[0];
    assert.ok(span >= 4 * 250 - 60, `five polls within ${span} ms`);
  });
});

describe("moving to the Console", () => {
  const cases = [
    { name: "direct keeps the url unchanged", url: "/console?a=1", distribution: "direct", expect: "/console?a=1" },
    {
      name: "mas sets desktop=mas in the query, replacing an existing value",
      url: "/console?desktop=old&a=1",
      distribution: "mas",
      expect: "/console?desktop=mas&a=1",
    },
    {
      name: "mas with a url that does not parse appends the parameter as text",
      url: "console?a=1",
      distribution: "mas",
      expect: "/console?a=1&desktop=mas",
      relative: true,
    },
  ];

  for (const c of cases) {
    test(`ready with a url: ${c.name}`, T, async () => {
      const { page, bridge } = await open();
      const entries = await page.evaluate(() => history.length);
      bridge.status = status({
        state: "ready",
        url: c.relative ? c.url : server.origin + c.url,
        distribution: c.distribution,
      });
      await page.waitForURL(server.origin + c.expect, { timeout: 10_000 });
      // The start page replaced itself: going back does not return to it.
      assert.equal(await page.evaluate(() => history.length), entries);
      assert.equal(await page.title(), "Console");
    });
  }

  // While the navigation is held by the server the old page keeps running, but Playwright cannot
  // evaluate in it, so the page itself raises the late events and reports what it shows.
  function lateEventsAfterFirstReady() {
    if (location.pathname !== "/") return;
    const inner = window.__FW_BRIDGE__.invoke;
    let sent = false;
    window.__FW_BRIDGE__.invoke = (cmd, args) =>
      inner(cmd, args).then((value) => {
        if (cmd === "get_server_status" && value && value.state === "ready" && !sent) {
          sent = true;
          setTimeout(() => {
            const raise = (detail) => window.dispatchEvent(new CustomEvent("doravik:server-status", { detail }));
            raise({ ...value, url: value.url.replace("/held-first", "/console-second") });
            raise({ ...value, state: "error", url: "", error: "late" });
            window.__bridgeCall("report", {
              statusText: document.getElementById("status-text").textContent,
              errorShown: getComputedStyle(document.getElementById("error-box")).display !== "none",
            });
          }, 200);
        }
        return value;
      });
  }

  test("after navigation starts, polling stops and a second ready is ignored", T, async () => {
    const { page, bridge } = await open({ initScripts: [lateEventsAfterFirstReady] });
    const heldUrl = server.origin + "/held-first";
    bridge.status = status({ state: "ready", url: heldUrl });
    await until(() => server.requests.includes("/held-first"), "the navigation request");
    const pollsAtNavigation = bridge.count("get_server_status");
    await until(() => bridge.count("report") === 1, "the page's report");
    await sleep(1_000);

    assert.equal(bridge.count("get_server_status"), pollsAtNavigation, "no poll after navigation began");
    assert.ok(!server.requests.includes("/console-second"), "the second ready did not navigate");
    assert.deepEqual(bridge.calls.find((c) => c.cmd === "report").args, {
      statusText: "Loading Console…",
      errorShown: false,
    });

    server.release();
    await page.waitForURL(heldUrl, { timeout: 10_000 });
  });
});

describe("retry buttons", () => {
  test("Retry shows the retrying text and asks the shell to start again", T, async () => {
    const { page, bridge, errors } = await open();
    bridge.status = status({ state: "error", error: "no server" });
    await settledView(page, bridge, "Could not connect to local Doravik server");
    // Hold later polls so that only the button's own effect is on screen.
    bridge.handler = (cmd) => {
      if (cmd === "get_server_status") return deferred().promise;
      if (cmd === "retry_server_bootstrap") return rejection("already running");
      return undefined;
    };
    await page.click("#retry-btn");
    const seen = await settledView(page, bridge, "Retrying local server startup…");
    assert.equal(seen.errorShown, false);
    assert.equal(seen.actionsShown, false);
    assert.equal(seen.dotError, false);
    await until(() => bridge.count("retry_server_bootstrap") === 1, "one retry call");
    assert.deepEqual(bridge.calls.find((c) => c.cmd === "retry_server_bootstrap").args, {});
    await sleep(100);
    assert.deepEqual(errors, []);
  });

  test("Check Now stays disabled for 600 ms after the command fails at once", T, async () => {
    const { page, bridge } = await open();
    bridge.status = status({ state: "waiting" });
    bridge.handler = (cmd) => (cmd === "retry_server_bootstrap" ? rejection("bridge said no") : undefined);
    await until(async () => (await view(page)).companionShown, "the companion panel");
    // Record the button's changes inside the page, where the timer runs.
    await page.evaluate(() => {
      const button = document.getElementById("check-now-btn");
      window.__checkNow = [];
      new MutationObserver(() => {
        window.__checkNow.push({ at: performance.now(), disabled: button.disabled, label: button.textContent });
      }).observe(button, { attributes: true, childList: true, characterData: true, subtree: true });
      button.addEventListener("click", () => (window.__checkNowClickedAt = performance.now()), { capture: true });
    });
    await page.click("#check-now-btn");
    assert.equal(await page.evaluate(() => document.getElementById("check-now-btn").textContent), "Checking…");
    assert.equal(await page.isDisabled("#check-now-btn"), true);
    await until(
      async () => page.evaluate(() => !document.getElementById("check-now-btn").disabled),
      "Check Now enabled again"
    );
    const { clickedAt, changes } = await page.evaluate(() => ({
      clickedAt: window.__checkNowClickedAt,
      changes: window.__checkNow,
    }));
    const enabled = changes.find((c) => !c.disabled);
    assert.ok(enabled.at - clickedAt >= 595, `enabled ${enabled.at - clickedAt} ms after the click`);
    assert.equal(await page.evaluate(() => document.getElementById("check-now-btn").textContent), "Check Now");
    assert.equal(bridge.count("retry_server_bootstrap"), 1);
  });
});

describe("endpoint panel", () => {
  async function openPanel(page) {
    await page.click("#endpoint-toggle-btn");
    await until(async () => (await page.getAttribute("#endpoint-toggle-btn", "aria-expanded")) === "true", "expanded");
  }

  test("opening fills the field from the last endpoint, focused and selected", T, async () => {
    const { page, bridge } = await open();
    bridge.status = status({ state: "waiting", host: "fd00::7", port: 4242 });
    await until(async () => (await view(page)).badge === "[fd00::7]:4242", "the badge");
    await openPanel(page);
    const state = await page.evaluate(() => {
      const input = document.getElementById("endpoint-input");
      return {
        value: input.value,
        focused: document.activeElement === input,
        selection: [input.selectionStart, input.selectionEnd],
        panelShown: getComputedStyle(document.getElementById("endpoint-panel")).display !== "none",
      };
    });
    assert.deepEqual(state, { value: "[fd00::7]:4242", focused: true, selection: [0, 14], panelShown: true });
    await page.click("#endpoint-toggle-btn");
    assert.equal(await page.getAttribute("#endpoint-toggle-btn", "aria-expanded"), "false");
    assert.equal(await page.isVisible("#endpoint-panel"), false);
  });

  test("a typed field is kept while statuses update the badge, and reopening refills it", T, async () => {
    const { page, bridge } = await open();
    bridge.status = status({ state: "waiting", host: "127.0.0.1", port: 4141 });
    await until(async () => (await view(page)).companionShown, "the companion panel");
    await openPanel(page);
    await page.fill("#endpoint-input", "my-box.local:9000");
    bridge.status = status({ state: "waiting", host: "10.0.0.7", port: 4242 });
    await until(async () => (await view(page)).badge === "10.0.0.7:4242", "the new badge");
    await sleep(300);
    assert.equal((await view(page)).field, "my-box.local:9000");
    await page.click("#endpoint-toggle-btn");
    await openPanel(page);
    assert.equal((await view(page)).field, "10.0.0.7:4242");
  });

  const rejections = [
    {
      name: "a rejection string is shown as it arrives",
      value: "Only http:// local or private LAN endpoints are supported.",
      shown: "Only http:// local or private LAN endpoints are supported.",
    },
    { name: "an error object shows its message", value: { message: "custom failure" }, shown: "custom failure" },
    { name: "a rejection with no message shows the generic text", value: { code: 7 }, shown: "Invalid local server endpoint." },
    { name: "a numeric rejection shows the generic text", value: 42, shown: "Invalid local server endpoint." },
  ];

  for (const r of rejections) {
    test(`submitting: ${r.name}; the field keeps the user's text`, T, async () => {
      const { page, bridge } = await open();
      bridge.status = status({ state: "waiting" });
      bridge.handler = (cmd) => (cmd === "set_server_endpoint" ? rejection(r.value) : undefined);
      await until(async () => (await view(page)).companionShown, "the companion panel");
      await openPanel(page);
      await page.fill("#endpoint-input", "  https://127.0.0.1:4141 ");
      await page.press("#endpoint-input", "Enter");
      await until(async () => (await view(page)).endpointErrorShown, "the endpoint error");
      const seen = await view(page);
      assert.equal(seen.endpointErrorText, r.shown);
      assert.equal(seen.field, "  https://127.0.0.1:4141 ");
      const call = bridge.calls.find((c) => c.cmd === "set_server_endpoint");
      assert.deepEqual(call.args, { endpoint: "  https://127.0.0.1:4141 " });
      assert.equal(await page.isDisabled("#endpoint-connect-btn"), false);
      assert.equal(await page.isDisabled("#endpoint-reset-btn"), false);
      assert.equal(page.url(), server.origin + "/", "the form did not submit natively");

      await page.type("#endpoint-input", "x");
      assert.equal((await view(page)).endpointErrorShown, false, "typing clears the error");
    });
  }

  test("an accepted endpoint updates the badge and polls at once; buttons wait for the answer", T, async () => {
    // No timer polls here: the one poll after the answer is the page's own.
    const { page, bridge } = await open({
      status: status({ state: "waiting" }),
      initScripts: [() => (window.setInterval = () => 0)],
    });
    const pending = deferred();
    bridge.handler = (cmd) => (cmd === "set_server_endpoint" ? pending.promise : undefined);
    await until(async () => (await view(page)).companionShown, "the companion panel");
    await openPanel(page);
    await page.fill("#endpoint-input", "LocalHost:9999");
    await page.click("#endpoint-connect-btn");
    await until(() => bridge.count("set_server_endpoint") === 1, "the set call");
    assert.equal(await page.isDisabled("#endpoint-connect-btn"), true);
    assert.equal(await page.isDisabled("#endpoint-reset-btn"), true);

    const pollsBefore = bridge.count("get_server_status");
    bridge.status = status({ state: "starting", host: "localhost", port: 9999, message: "" });
    pending.resolve(answer({ host: "localhost", port: 9999, url: "http://localhost:9999" }));
    await until(() => bridge.count("get_server_status") === pollsBefore + 1, "the poll after the answer");
    const seen = await settledView(page, bridge, "Starting local Doravik server on localhost:9999…");
    assert.equal(seen.badge, "localhost:9999");
    assert.equal(seen.field, "localhost:9999", "the field shows the accepted endpoint");
    assert.equal(await page.isDisabled("#endpoint-connect-btn"), false);
    assert.equal(await page.isDisabled("#endpoint-reset-btn"), false);
  });

  test("Reset puts the default endpoint into the field and applies it", T, async () => {
    const { page, bridge } = await open();
    bridge.status = status({ state: "waiting", host: "192.168.1.20", port: 4141 });
    await until(async () => (await view(page)).badge === "192.168.1.20:4141", "the badge");
    await openPanel(page);
    await page.fill("#endpoint-input", "somewhere-else.local");
    const pending = deferred();
    // Status answers wait until the field has been looked at: on a slow machine a poll could
    // otherwise refill it before the first look.
    const looked = deferred();
    bridge.handler = (cmd) =>
      cmd === "set_server_endpoint" ? pending.promise : cmd === "get_server_status" ? looked.promise : undefined;
    await page.click("#endpoint-reset-btn");
    await until(() => bridge.count("set_server_endpoint") === 1, "the set call");
    assert.deepEqual(bridge.calls.find((c) => c.cmd === "set_server_endpoint").args, { endpoint: "127.0.0.1:4141" });
    assert.equal((await view(page)).field, "127.0.0.1:4141");
    // Not dirty any more: the shell's next status may refill the field.
    looked.resolve(answer(bridge.status));
    bridge.handler = (cmd) => (cmd === "set_server_endpoint" ? pending.promise : undefined);
    await until(async () => (await view(page)).field === "192.168.1.20:4141", "the refilled field");
    pending.resolve(answer({ host: "127.0.0.1", port: 4141, url: "http://127.0.0.1:4141" }));
  });
});

describe("copy buttons", () => {
  const clipboardText = (context, origin) =>
    (async () => {
      const reader = await context.newPage();
      await reader.goto(origin + "/console");
      const text = await reader.evaluate(() => navigator.clipboard.readText());
      await reader.close();
      return text;
    })();

  const cases = [
    { name: "with the clipboard interface", initScripts: [] },
    {
      name: "without the clipboard interface, through the fallback",
      initScripts: [() => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined })],
    },
    {
      name: "when the clipboard refuses, through the fallback",
      initScripts: [
        () => {
          if (location.pathname === "/") {
            navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
          }
        },
      ],
    },
  ];

  for (const c of cases) {
    test(`Copy ${c.name} copies the command and reads Copied for 1.6 s`, T, async () => {
      const { context, page, bridge } = await open({ initScripts: c.initScripts });
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
      bridge.status = status({ state: "waiting" });
      await until(async () => (await view(page)).companionShown, "the companion panel");
      const button = page.locator('.copy-btn[data-copy="npx @doravik/cli service install"]');
      await button.click();
      await until(async () => (await button.textContent()) === "Copied", "the Copied label");
      assert.equal(await button.evaluate((el) => el.classList.contains("copied")), true);
      assert.equal(await page.locator("textarea").count(), 0, "no helper text area is left behind");
      assert.equal(await clipboardText(context, server.origin), "npx @doravik/cli service install");
      await until(async () => (await button.textContent()) === "Copy", "the Copy label again", 8_000);
      assert.equal(await button.evaluate((el) => el.classList.contains("copied")), false);
    });
  }
});
