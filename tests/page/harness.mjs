// Shared fixture of the start page tests: Debian's Chromium through playwright-core, a real local
// HTTP server that serves the start page and a stand-in Console, and a scripted command bridge
// whose answers are decided here in Node for every call the page makes.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SPLASH_FILE = process.env.DORAVIK_SPLASH_HTML || path.resolve(here, "../../splash/index.html");

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      const found = execFileSync("which", [name], { encoding: "utf8" }).trim();
      if (found) return found;
    } catch (_) {
      // try the next name
    }
  }
  throw new Error("chromium was not found on PATH (scripts/install-deps.sh installs Debian's package)");
}

export async function launchBrowser() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses to start its sandbox as root; only then is it turned off.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), headless: true, args, timeout: 30_000 });
}

// Serves the start page at "/" and a Console at "/console…". Requests for "/held…" get no answer
// until release() is called, so a navigation to it stays pending and the start page keeps running.
export async function startServer() {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === "/" || req.url === "/index.html") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
      res.end(readFileSync(SPLASH_FILE));
    } else if (req.url.startsWith("/held")) {
      held.push(res);
    } else if (req.url.startsWith("/console")) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!DOCTYPE html><title>Console</title><h1>Console</h1>");
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const release = () => {
    for (const res of held.splice(0)) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!DOCTYPE html><title>Console</title><h1>Console</h1>");
    }
  };
  const close = async () => {
    release();
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
  };
  return { origin, requests, release, close };
}

// The page-side half of the scripted bridge: every call goes to Node, which answers
// {ok, value}; the page's promise resolves with the value or is rejected with it as it is.
function bridgeInitScript() {
  window.__FW_BRIDGE__ = {
    invoke(cmd, args) {
      return window.__bridgeCall(cmd, args === undefined ? null : args).then((answer) =>
        answer.ok ? answer.value : Promise.reject(answer.value)
      );
    },
  };
}

export const answer = (value) => ({ ok: true, value });
export const rejection = (value) => ({ ok: false, value });

// A promise that the test settles later: a call the shell has not answered yet.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export function status(fields = {}) {
  return {
    state: "starting",
    url: "http://127.0.0.1:4141",
    host: "127.0.0.1",
    port: 4141,
    managed: false,
    distribution: "direct",
    message: "",
    error: null,
    ...fields,
  };
}

// Opens the start page with the scripted bridge (first status: options.status). `handler(cmd, args)` returns (or resolves to) an
// answer() or rejection(); by default get_server_status answers `bridge.status` and the other
// commands answer null. Every call is recorded with its time.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext(options.contextOptions || {});
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  const bridge = {
    status: options.status || status(),
    calls: [],
    handler: null,
    count(cmd) {
      return this.calls.filter((call) => call.cmd === cmd).length;
    },
  };
  await page.exposeFunction("__bridgeCall", async (cmd, args) => {
    bridge.calls.push({ cmd, args, at: Date.now() });
    if (bridge.handler) {
      const result = await bridge.handler(cmd, args);
      if (result !== undefined) return result;
    }
    return cmd === "get_server_status" ? answer(bridge.status) : answer(null);
  });
  if (options.withBridge !== false) await page.addInitScript(bridgeInitScript);
  for (const script of options.initScripts || []) await page.addInitScript(script);
  await page.goto(server.origin + "/");
  return { context, page, bridge, errors };
}

// Waits until fn() holds; polls in Node so that it works across navigations.
export async function until(fn, what, limitMs = 10_000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the user sees: the texts and which parts are shown.
export async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => getComputedStyle(el).display !== "none";
    const dot = $("status-dot");
    return {
      statusText: $("status-text").textContent,
      dotError: dot.classList.contains("error"),
      dotAnimation: getComputedStyle(dot).animationName,
      errorShown: shown($("error-box")),
      errorText: $("error-box").textContent,
      actionsShown: shown($("actions")),
      companionShown: shown($("companion-panel")),
      badge: $("endpoint-badge").textContent,
      field: $("endpoint-input").value,
      endpointErrorShown: shown($("endpoint-error")),
      endpointErrorText: $("endpoint-error").textContent,
    };
  });
}
