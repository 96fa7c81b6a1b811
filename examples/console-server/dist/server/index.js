#!/usr/bin/env node
// A small Doravik-compatible server for development and the end-to-end tests.
//
//   node dist/server/index.js [--no-open] [--port N] [--host H] [--scenario NAME]
//
// It answers GET /api/health like the Doravik engine and serves a Console page at "/". The page
// runs a scenario of command calls through the desktop shell's bridge (window.__FW_BRIDGE__) and
// posts what came back to POST /api/report; GET /api/reports lists the reports.
//
// The scenario is chosen by the page's query (?scenario=NAME), else by --scenario or
// CONSOLE_SCENARIO, else "none". Tests may add their own: POST /api/scenarios/NAME with a JSON
// array of steps ({"name", "cmd", "args", "bytes": [..] | null, "delayMs", "repeat", "background",
// "gate", "waitEvent", "timeoutMs", "timed"}, or {"name", "script"}: the body of an async function
// of `bridge`, whose result is the step's value; see runStep in the page). POST /api/gates/NAME
// opens a gate. A step {"navigate": URL} ends the scenario: the page posts its report, then goes to URL.
//
// Environment: PORT (when --port is absent), CONSOLE_SESSIONS (activeSessions in the health
// answer, default 0), CONSOLE_HEALTH_DELAY_MS (answer health checks only after this long, to
// keep a shell on its start page), CONSOLE_SCENARIO, CONSOLE_CSP=strict (see "/").
'use strict';

const http = require('http');
const express = require('express');
const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const out = { open: true, port: undefined, host: '127.0.0.1', scenario: undefined };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--no-open') out.open = false;
    else if (a === '--port') out.port = argv[++i];
    else if (a.startsWith('--port=')) out.port = a.slice(7);
    else if (a === '--host') out.host = argv[++i];
    else if (a === '--scenario') out.scenario = argv[++i];
    else if (a.startsWith('--scenario=')) out.scenario = a.slice(11);
  }
  return out;
}

function portFrom(text) {
  if (text === undefined || text === null) return undefined;
  const s = String(text).trim();
  if (!/^\+?\d+$/.test(s)) return undefined;
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : undefined;
}

const args = parseArgs(process.argv.slice(2));
const port = portFrom(args.port) ?? portFrom(process.env.PORT) ?? 4141;
const defaultScenario = args.scenario || process.env.CONSOLE_SCENARIO || 'none';
const activeSessions = Math.max(0, parseInt(process.env.CONSOLE_SESSIONS || '0', 10) || 0);
const healthDelayMs = Math.max(0, parseInt(process.env.CONSOLE_HEALTH_DELAY_MS || '0', 10) || 0);
const startedAt = Date.now();

// Built-in scenarios. A step's `expect` is documentation for whoever reads the report.
const scenarios = {
  none: [],
  bridge: [
    { name: 'status', cmd: 'get_server_status', args: {} },
    { name: 'distribution', cmd: 'get_desktop_distribution', args: {} },
    { name: 'bad-endpoint', cmd: 'set_server_endpoint', args: { endpoint: 'example.com:80' } },
    { name: 'unknown', cmd: 'no_such_command', args: {} },
    { name: 'quote', cmd: 'set_server_endpoint', args: { endpoint: 'a "quoted" \\ host' } },
    { name: 'bytes', cmd: 'no_such_bytes_command', bytes: [0, 1, 2, 254, 255] },
    { name: 'frame', frame: true },
  ],
  notify: [
    {
      name: 'notify',
      cmd: 'send_desktop_notification',
      args: {
        payload: {
          kind: 'turn-complete',
          title: 'Build finished',
          body: 'Tests <b>passed</b> & "all" green',
          sessionId: 'e2e-session',
          force: true,
        },
      },
    },
  ],
};

const reports = [];
const app = express();
app.disable('x-powered-by');
app.use(express.json({ limit: '2mb' }));

app.get('/api/health', (req, res) => {
  if (Date.now() - startedAt < healthDelayMs) {
    res.status(503).json({ ok: false, service: 'doravik', starting: true });
    return;
  }
  res.json({ ok: true, service: 'doravik', activeSessions });
});

app.get('/api/info', (req, res) => {
  res.json({ pid: process.pid, port, defaultScenario, scenarios: Object.keys(scenarios) });
});

app.get('/api/scenario', (req, res) => {
  const name = String(req.query.name || defaultScenario);
  if (!Object.prototype.hasOwnProperty.call(scenarios, name)) {
    res.status(404).json({ error: `no scenario named ${name}` });
    return;
  }
  res.json({ name, steps: scenarios[name] });
});

app.post('/api/scenarios/:name', (req, res) => {
  if (!Array.isArray(req.body)) {
    res.status(400).json({ error: 'a scenario is a JSON array of steps' });
    return;
  }
  scenarios[req.params.name] = req.body;
  res.json({ ok: true });
});

// Gates hold a scenario until the test opens them (POST), so a test can act between two steps.
const gates = new Set();
app.get('/api/gates/:name', (req, res) => res.json({ open: gates.has(req.params.name) }));
app.post('/api/gates/:name', (req, res) => {
  gates.add(req.params.name);
  res.json({ ok: true });
});

app.post('/api/report', (req, res) => {
  reports.push({ receivedAt: new Date().toISOString(), ...req.body });
  res.json({ ok: true, count: reports.length });
});

app.get('/api/reports', (req, res) => res.json(reports));

// A page of another origin (localhost vs 127.0.0.1) for frames that try the bridge directly.
app.get('/frame', (req, res) => {
  res.type('html').send(`<!doctype html><meta charset="utf-8"><title>frame</title><script>
    (async () => {
      const out = { frame: true, bridge: typeof window.__FW_BRIDGE__ };
      try {
        const r = await fetch('fwipc://localhost/get_server_status', { method: 'POST', body: '{}',
          headers: { 'Content-Type': 'text/plain' } });
        out.status = r.status;
        out.text = await r.text();
      } catch (e) {
        out.error = String(e && e.message || e);
      }
      parent.postMessage(JSON.stringify(out), '*');
    })();
  </script>`);
});

app.get('/', (req, res) => {
  // A strict policy (?csp=strict or CONSOLE_CSP=strict) blocks requests to other schemes, so the
  // bridge must take its fallback route.
  if (req.query.csp === 'strict' || process.env.CONSOLE_CSP === 'strict') {
    res.set('Content-Security-Policy',
      "default-src 'self' 'unsafe-inline'; connect-src 'self'; frame-src http://localhost:* http://127.0.0.1:*");
  }
  res.type('html').send(consolePage());
});

function consolePage() {
  return `<!doctype html>
<html lang="en" class="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Doravik Console</title>
<style>
  html, body { margin: 0; height: 100%; background: #0d1111; color: #e6ecec;
    font: 14px/1.5 -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
  header { height: 36px; display: flex; align-items: center; padding: 0 16px; background: #111717;
    border-bottom: 1px solid #1d2828; user-select: none; }
  main { padding: 24px 32px; }
  h1 { font-size: 20px; margin: 0 0 4px; }
  .muted { color: #8fa1a1; }
  li.ok { color: #34d399; } li.err { color: #fca5a5; }
  code { font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 12px; }
</style>
</head>
<body>
<header data-fw-drag-region><strong>Doravik Console</strong>&nbsp;<span class="muted">example server</span></header>
<main>
  <h1>Console</h1>
  <p class="muted" id="state">Running scenario…</p>
  <ol id="results"></ol>
</main>
<script>
(function () {
  const params = new URLSearchParams(location.search);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
  const list = document.getElementById('results');
  const state = document.getElementById('state');
  function show(r) {
    const li = document.createElement('li');
    li.className = r.ok ? 'ok' : 'err';
    li.innerHTML = '<code></code>';
    li.firstChild.textContent = r.name + ' → ' + (r.ok ? JSON.stringify(r.value) : 'rejected: ' + JSON.stringify(r.error));
    list.appendChild(li);
  }
  async function frameResult() {
    return new Promise((resolve) => {
      const f = document.createElement('iframe');
      const other = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
      const timer = setTimeout(() => resolve({ timeout: true }), 10000);
      window.addEventListener('message', function on(e) {
        if (typeof e.data !== 'string') return;
        clearTimeout(timer);
        window.removeEventListener('message', on);
        try { resolve(JSON.parse(e.data)); } catch (x) { resolve({ raw: e.data }); }
      });
      f.style.display = 'none';
      f.src = location.protocol + '//' + other + ':' + location.port + '/frame';
      document.body.appendChild(f);
    });
  }
  // Every "doravik:desktop-event" the shell raises, from the page's start.
  const events = [];
  window.addEventListener('doravik:desktop-event', (e) => events.push(e.detail));
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  async function invoke(step) {
    const a = Array.isArray(step.bytes) ? new Uint8Array(step.bytes) : step.args;
    const out = {};
    const started = performance.now();
    try {
      out.value = await window.__FW_BRIDGE__.invoke(step.cmd, a);
      out.ok = true;
    } catch (e) {
      out.ok = false;
      out.error = e;
      out.errorType = typeof e;
    }
    if (step.timed) out.elapsedMs = performance.now() - started;
    return out;
  }
  // A step: a command call; "repeat: N" makes N calls at once; "gate: NAME" waits until the test
  // opens the gate; "waitEvent: TYPE" waits (up to timeoutMs) for a desktop event of that type;
  // "timed: true" reports how long it took (elapsedMs), for each call too.
  async function runStep(step) {
    const out = { name: step.name || step.cmd || step.gate || step.waitEvent, cmd: step.cmd };
    const started = performance.now();
    if (step.frame) {
      out.ok = true;
      out.value = await frameResult();
    } else if (typeof step.script === 'string') {
      // A test's own steps: the body of an async function given the bridge; its result is
      // reported as the step's value.
      try {
        out.value = await new Function('bridge', 'return (async () => {' + step.script + '})();')(
          window.__FW_BRIDGE__);
        out.ok = true;
      } catch (e) {
        out.ok = false;
        out.error = String(e && e.message || e);
      }
    } else if (step.gate) {
      while (!(await (await fetch('/api/gates/' + encodeURIComponent(step.gate))).json()).open) await sleep(100);
      out.ok = true;
    } else if (step.waitEvent) {
      const deadline = performance.now() + (step.timeoutMs || 30000);
      let found;
      while (!(found = events.find((d) => d && d.type === step.waitEvent)) && performance.now() < deadline) {
        await sleep(50);
      }
      out.ok = Boolean(found);
      out.value = found;
    } else if (step.repeat) {
      const calls = [];
      for (let i = 0; i < step.repeat; i++) calls.push(invoke(step));
      out.calls = await Promise.all(calls);
      out.ok = out.calls.every((c) => c.ok);
    } else {
      Object.assign(out, await invoke(step));
    }
    if (step.timed) out.elapsedMs = performance.now() - started;
    return out;
  }
  async function run() {
    const report = { href: location.href, bridge: typeof window.__FW_BRIDGE__,
      invoke: typeof (window.__FW_BRIDGE__ && window.__FW_BRIDGE__.invoke), results: [] };
    let next = null;
    try {
      const q = params.get('scenario');
      const r = await fetch('/api/scenario' + (q ? '?name=' + encodeURIComponent(q) : ''));
      const sc = await r.json();
      report.scenario = sc.name;
      const background = [];
      const record = (out) => { report.results.push(out); show(out); };
      for (const step of sc.steps || []) {
        if (step.delayMs) await sleep(step.delayMs);
        if (step.navigate) {
          next = step.navigate;
          break;
        }
        // A background step runs on while the next ones start; the report waits for it.
        if (step.background) background.push(runStep(step).then(record));
        else record(await runStep(step));
      }
      await Promise.all(background);
      state.textContent = 'Scenario "' + report.scenario + '" finished.';
    } catch (e) {
      report.failure = String(e && e.message || e);
      state.textContent = 'Scenario failed: ' + report.failure;
    }
    report.cspViolations = violations;
    report.events = events;
    await fetch('/api/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(report) });
    if (next) location.href = next;
  }
  run();
})();
</script>
</body>
</html>`;
}

const server = http.createServer(app);
// The Console's live channel; this example only greets and echoes.
const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (socket) => {
  socket.send(JSON.stringify({ type: 'hello', activeSessions }));
  socket.on('message', (data) => socket.send(String(data)));
});

server.on('error', (err) => {
  console.error(`console-server: ${err.message}`);
  process.exit(1);
});
server.listen(port, args.host, () => {
  console.log(`console-server listening on http://${args.host}:${port}/ (scenario ${defaultScenario})`);
  if (args.open) console.log('open the address above in a browser, or start it with --no-open');
});

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    wss.close();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  });
}
