#!/usr/bin/env bash
# Installs on Debian what building and running the shell need ("run", the default), or that and
# what the tests need as well ("test"): a no-op when everything is present. Uses sudo for apt-get
# when not root; npm packages come from committed lock files.
#
#   scripts/install-deps.sh [run|test]
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-run}

# Building, packaging (dpkg-dev comes with build-essential; the package's library scan needs file)
# and running, with the example server.
run_packages=(
  build-essential cmake ninja-build pkg-config file
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libwayland-dev
  nlohmann-json3-dev libbrotli-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libpng-dev
  nodejs npm
)
# The tests, sanitizer runtimes, fuzzing and benchmarks; the icon and package tools.
test_packages=(
  googletest libgtest-dev
  python3 iproute2
  xvfb xdotool x11-utils dbus-x11 dunst imagemagick openssl minisign icnsutils
  libglib2.0-bin python3-gi tint2 openbox systemd weston
  chromium
  clang libclang-rt-14-dev libfuzzer-14-dev
  librsvg2-bin desktop-file-utils appstream lintian
)
# npm packages, by the directory of their lock file.
run_npm=(examples/console-server)
test_npm=(tests/page)

case $set_name in
  run) packages=("${run_packages[@]}"); npm_dirs=("${run_npm[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}"); npm_dirs=("${run_npm[@]}" "${test_npm[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian's package.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

for dir in "${npm_dirs[@]}"; do
  if [[ -f $dir/package-lock.json ]]; then
    if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
    fi
  fi
done
