#!/usr/bin/env bash
# Starts the shell. Without a server of the user's own (DORAVIK_SERVER_ENTRY), the example
# Console server of this repository is the one launched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
if [[ -z ${DORAVIK_SERVER_ENTRY:-} && -f $root/examples/console-server/dist/server/index.js ]]; then
  export DORAVIK_SERVER_ENTRY=$root/examples/console-server/dist/server/index.js
fi
exec "$root/$build/doravik-desktop"
