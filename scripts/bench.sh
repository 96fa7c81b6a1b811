#!/usr/bin/env bash
# Builds the shell and the benchmarks, then runs each benchmark beside its peers: the shell against
# Debian's Chromium in app mode and a bare WebKitGTK window under Xvfb (launch with a fresh and a
# warm profile, start page, memory, idle CPU, bridge round trip) and the health probe against
# libcurl. Prints figures and ratios; never fails on a time.
#
#   BENCH_BUILD_DIR=build-bench  BENCH_RUNS=5  BENCH_IDLE_RUNS=2  BENCH_ARGS="--variant ..."
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORAVIK_BENCH=ON -DDORAVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target doravik-desktop xwatch bare_webkit supervision_bench >"$build/bench-build.log" 2>&1 || {
  tail -40 "$build/bench-build.log"
  exit 1
}
echo "Doravik desktop shell benchmarks"
"$build/bench/supervision_bench" "$root/bench/bench_server.mjs" "${BENCH_PROBES:-500}"
# shellcheck disable=SC2086
python3 "$root/bench/bench.py" --shell "$build/doravik-desktop" --xwatch "$build/bench/xwatch" --bare "$build/bench/bare_webkit" \
  --runs "${BENCH_RUNS:-5}" --idle-runs "${BENCH_IDLE_RUNS:-2}" ${BENCH_ARGS:-}
