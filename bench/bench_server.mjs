// A Doravik-compatible server for the benchmarks: the health endpoint, a Console page that can run
// the bridge round-trip measurement, and a log on standard output of what the harness times.
// Every log line is "<event> <CLOCK_MONOTONIC ns> [json]", comparable with the harness's clock.
//
//   node bench_server.mjs [--port N]          (PORT also works, as the shell launches servers)
//   BENCH_LISTEN_FILE=path   also writes "listening <ns>" there (the launched-server benchmark)
import http from "node:http";
import fs from "node:fs";

const args = process.argv.slice(2);
const portArg = args.indexOf("--port");
const port = Number(portArg >= 0 ? args[portArg + 1] : process.env.PORT || 4141);
const now = () => process.hrtime.bigint().toString();
const log = (event, data) => process.stdout.write(`${event} ${now()}${data === undefined ? "" : " " + JSON.stringify(data)}\n`);

let mode = { kind: "idle" };

const consolePage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Doravik Console</title>
<style>body{background:#0d1111;color:#d8e0e0;font:15px system-ui,sans-serif;margin:40px}</style></head>
<body><h1>Doravik Console</h1><p id="state">Console loaded.</p>
<script>
(async function () {
  const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
  const mode = await (await fetch("/bench/mode", { cache: "no-store" })).json();
  await post("/bench/loaded", { bridge: !!window.__FW_BRIDGE__ });
  if (mode.kind !== "roundtrip") return;
  const bridge = window.__FW_BRIDGE__;
  // Alternating blocks, so neither side gets the warmer half of the run.
  const sides = {
    bridge: () => bridge.invoke("get_server_status", {}),
    fetch: () => fetch("/api/health", { cache: "no-store" }).then((r) => r.text()),
  };
  const GROUP = 10;
  const times = { bridge: [], fetch: [] };
  const wall = { bridge: 0, fetch: 0 };
  for (let warm = 0; warm < 50; warm++) { if (bridge) await sides.bridge(); await sides.fetch(); }
  for (let block = 0; block < mode.blocks; block++) {
    for (const side of Object.keys(sides)) {
      if (side === "bridge" && !bridge) continue;
      // The page clock is coarse (WebKit rounds it to a millisecond), so calls are timed in
      // groups and each group gives the mean latency of its calls.
      const start = performance.now();
      for (let i = 0; i < mode.calls; i += GROUP) {
        const t = performance.now();
        for (let k = 0; k < GROUP; k++) await sides[side]();
        times[side].push((performance.now() - t) / GROUP);
      }
      wall[side] += performance.now() - start;
    }
  }
  await post("/bench/roundtrip", { times, wall });
  document.getElementById("state").textContent = "Round trips measured.";
})();
</script></body></html>`;

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => resolve(body));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://localhost");
  if (url.pathname === "/api/health") {
    res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    res.end(JSON.stringify({ ok: true, service: "doravik", activeSessions: 0 }));
    return;
  }
  if (url.pathname === "/" || url.pathname === "/index.html") {
    log("console", { ua: req.headers["user-agent"] || "" });
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(consolePage);
    return;
  }
  if (url.pathname === "/bench/mode") {
    if (req.method === "POST") mode = JSON.parse(await readBody(req));
    res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    res.end(JSON.stringify(mode));
    return;
  }
  if (url.pathname === "/bench/loaded" || url.pathname === "/bench/roundtrip") {
    const body = await readBody(req);
    log(url.pathname.slice(7), JSON.parse(body || "{}"));
    res.writeHead(204);
    res.end();
    return;
  }
  res.writeHead(404);
  res.end();
});
server.keepAliveTimeout = 60000;
server.listen(port, "127.0.0.1", () => {
  log("listening", { port });
  if (process.env.BENCH_LISTEN_FILE) fs.writeFileSync(process.env.BENCH_LISTEN_FILE, `listening ${now()}\n`);
});
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
