#!/usr/bin/env bash
# Installs what is missing, builds all three presets and runs every test:
# the native suites (plain and under the sanitizers), short fuzzer runs, the
# Windows builds' table checks, then the Windows builds under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The last line says what passed and how long the whole run took; after a
# failure, what had passed before it.
run_started=$EPOCHREALTIME
passed=()
summary() {
  local status=$? took list
  took=$(awk -v from="$run_started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.0f", to - from }')
  list=$(IFS=';'; echo "${passed[*]:-nothing}")
  if [ "$status" -eq 0 ]; then
    echo "test.sh: all passed (${list//;/; }) in ${took} s"
  else
    echo "test.sh: FAILED (exit status $status) after ${took} s; passed before: ${list//;/; }"
  fi
}
trap summary EXIT

scripts/setup.sh

# The Windows builds first: the native build's Wine tests run their programs.
for preset in win32 win64 native; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
passed+=("the win32, win64 and native builds")

ctest --preset native
passed+=("native tests")

# The same suites under AddressSanitizer with UndefinedBehaviorSanitizer, and
# under ThreadSanitizer (the shared block's unlocked bytes are suppressed,
# nothing else).
for preset in native-asan native-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  passed+=("$preset tests")
done

# Fuzzers: a short bounded run of each in the clang build, corpus in memory
# (the fuzz build preset builds only them: clang's sanitizers do not link the
# modules as shared libraries with --no-undefined).
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz_log=$(mktemp)
# A target's kept corpus (fuzz/corpus/<name>) is read from the tree; what the
# fuzzer adds goes to a temporary folder (scripts/fuzz.sh is what merges finds
# back into the tree).
fuzz_corpus=$(mktemp -d)
mapfile -t fuzzers <build/fuzz/fuzz/targets.txt
for fuzzer in "${fuzzers[@]}"; do
  seeds=fuzz/corpus/${fuzzer#fuzz_}
  corpus=()
  if [ -d "$seeds" ]; then
    mkdir "$fuzz_corpus/$fuzzer" # one target's finds are no seeds of another
    corpus=("$fuzz_corpus/$fuzzer" "$seeds")
  fi
  echo "fuzzing $fuzzer for 20 s"
  if ! build/fuzz/fuzz/$fuzzer -max_total_time=20 "${corpus[@]}" >"$fuzz_log" 2>&1; then
    cat "$fuzz_log"
    exit 1
  fi
  tail -n 1 "$fuzz_log"
done
rm -rf "$fuzz_log" "$fuzz_corpus"
passed+=("fuzzers")

ctest --preset win32
ctest --preset win64
passed+=("win32 and win64 table checks")

# Under Wine, from the native build: the DLLs in the hosts of their widths
# with a phone on loopback, in one throwaway prefix for the run (a ctest
# fixture makes it and stops its server).
wine_started=$EPOCHREALTIME
ctest --preset wine
awk -v from="$wine_started" -v to="$EPOCHREALTIME" \
  'BEGIN { printf "the Wine tests took %.0f s\n", to - from }'
passed+=("Wine tests")

# The player's download: made, checked, and run from the unzipped zip under
# Wine in a prefix of its own.
release_started=$EPOCHREALTIME
scripts/release.sh
ctest --preset release
awk -v from="$release_started" -v to="$EPOCHREALTIME" \
  'BEGIN { printf "the release and its tests took %.0f s\n", to - from }'
passed+=("release zip and its tests")

# The same zip again from a fresh clone in another folder, after this
# checkout's native build, byte for byte.
reproducible_started=$EPOCHREALTIME
scripts/check_reproducible.sh
awk -v from="$reproducible_started" -v to="$EPOCHREALTIME" \
  'BEGIN { printf "the reproducibility check took %.0f s\n", to - from }'
passed+=("the zip built twice alike")
