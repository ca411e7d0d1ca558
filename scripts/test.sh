#!/usr/bin/env bash
# Installs what is missing, builds all three presets and runs every test:
# the native suites (plain and under the sanitizers), short fuzzer runs, then
# the Windows builds' checks under a throwaway Wine prefix of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

for preset in native win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

ctest --preset native

# The same suites under AddressSanitizer with UndefinedBehaviorSanitizer, and
# under ThreadSanitizer (the shared block's unlocked bytes are suppressed,
# nothing else).
for preset in native-asan native-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# Fuzzers: a short bounded run of each in the clang build, corpus in memory
# (the fuzz build preset builds only them: clang's sanitizers do not link the
# modules as shared libraries with --no-undefined).
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz_log=$(mktemp)
# A target's seeds (fuzz/corpus/<name>) are read from the tree; what the
# fuzzer adds goes to a temporary folder.
fuzz_corpus=$(mktemp -d)
for fuzzer in fuzz_android_packets fuzz_ios_packets fuzz_android_stream fuzz_ios_stream; do
  seeds=fuzz/corpus/${fuzzer#fuzz_}
  corpus=()
  [ -d "$seeds" ] && corpus=("$fuzz_corpus" "$seeds")
  echo "fuzzing $fuzzer for 20 s"
  if ! build/fuzz/fuzz/$fuzzer -max_total_time=20 "${corpus[@]}" >"$fuzz_log" 2>&1; then
    cat "$fuzz_log"
    exit 1
  fi
  tail -n 1 "$fuzz_log"
done
rm -rf "$fuzz_log" "$fuzz_corpus"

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
# On the run that creates the prefix, wineboot's server may still be up;
# wineserver -p then quits with 2, which is harmless.
wineserver -p >/dev/null 2>&1 </dev/null || true

ctest --preset win32
ctest --preset win64

# Both DLLs at once, in the two widths' hosts, with a phone on loopback.
tests/wine_end_to_end.sh build/native build/win32 build/win64
