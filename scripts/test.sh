#!/usr/bin/env bash
# Runs every test: the unit, page and end-to-end tests registered with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cd "$root"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
