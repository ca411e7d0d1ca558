#!/usr/bin/env bash
# Installs what is missing, builds all three presets and runs every test:
# the native suites, then the Windows builds' checks under a throwaway Wine
# prefix of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

for preset in native win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

ctest --preset native

# Wine: one prefix for the run, outside the tree, with its server kept up so
# that each program starts quickly; stopped on every way out.
export WINEPREFIX=$(mktemp -d /tmp/strumlight-wine-XXXXXX)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -p >/dev/null 2>&1 </dev/null

ctest --preset win32
ctest --preset win64
