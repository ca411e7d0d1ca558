#!/usr/bin/env bash
# Runs every fuzz target at once for the given time (seconds, default 600)
# from its kept corpus, fuzz/corpus/<target without fuzz_>, then merges what
# it found back into that corpus: of the new inputs, only those that reach
# coverage the kept ones do not (libFuzzer's -merge=1), so the corpus grows
# with what it learns and no more. Prints each
# target's executions and coverage. A target that fails leaves its input in
# build/fuzz/artifacts/<target>/ and makes the script fail; its finds are
# still merged. Commit the changed corpus to keep what the run learnt.
#
#   scripts/fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-600}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
mapfile -t targets <build/fuzz/fuzz/targets.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local target=$1 kept=fuzz/corpus/${1#fuzz_}
  local finds=$work/$target-finds artifacts=build/fuzz/artifacts/$target/
  mkdir -p "$kept" "$finds" "$artifacts"
  # New inputs go to the first folder; the kept corpus is only read.
  build/fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$finds" "$kept" >"$work/$target.log" 2>&1
}

merge_target() {
  local target=$1 kept=fuzz/corpus/${1#fuzz_}
  local before after
  before=$(ls "$kept" | wc -l)
  # Adds only the finds that cover something the kept corpus does not.
  build/fuzz/fuzz/$target -merge=1 "$kept" "$work/$target-finds" \
    >"$work/$target-merge.log" 2>&1
  after=$(ls "$kept" | wc -l)
  local runs coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$target.log" | tail -n 1)
  echo "$target: ${runs:-?} executions in ${seconds} s, ${coverage:-no coverage line}, corpus $before -> $after inputs"
}

echo "fuzzing ${#targets[@]} targets for $seconds s each, all at once"
declare -A pids
for target in "${targets[@]}"; do
  run_target "$target" &
  pids[$target]=$!
done
failed=()
for target in "${targets[@]}"; do
  wait "${pids[$target]}" || failed+=("$target")
done
for target in "${targets[@]}"; do
  merge_target "$target"
done
for target in "${failed[@]}"; do
  echo "== $target failed:"
  tail -n 40 "$work/$target.log"
done
[ ${#failed[@]} -eq 0 ]
