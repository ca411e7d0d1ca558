#!/usr/bin/env bash
# Line and branch coverage of the modules, the shared code and the stand-in
# by the native test suite (Wine and the release tests aside), with every
# line no test reaches listed by file.
#
#   scripts/coverage.sh     builds preset "coverage", runs its tests, prints
#                           the line report (the "Missing" column lists the
#                           unreached lines), the branch summary and both
#                           figures per folder
#   JOBS=3 scripts/coverage.sh   as many build and test jobs at most (a
#                           shared machine); else the preset's and ninja's
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

cmake --preset coverage >/dev/null
jobs=(${JOBS:+-j "$JOBS"})
cmake --build --preset coverage "${jobs[@]}"
# Counters of an earlier run would add up with this one's.
find build/coverage -name '*.gcda' -delete
# A failing test still counts what it reached; the report says it failed.
tests_status=0
ctest --preset coverage "${jobs[@]}" >build/coverage/ctest.log 2>&1 || tests_status=$?
tail -n 3 build/coverage/ctest.log

report=(gcovr --root "$root" --object-directory build/coverage
  --filter "$root/chuniio/src/" --filter "$root/aimeio/src/"
  --filter "$root/common/" --filter "$root/compat/"
  # The compiler's branches for exceptions and for code that cannot be
  # reached are no decisions of ours.
  --exclude-throw-branches --exclude-unreachable-branches)
echo "== lines"
"${report[@]}" --txt -
echo "== branches"
"${report[@]}" --branches --txt - | grep -E '^(File|---|TOTAL|[a-z])' | awk '{print $1, $2, $3, $4}' | column -t
echo "== per folder"
"${report[@]}" --json-summary build/coverage/summary.json
python3 - build/coverage/summary.json <<'PY'
import json, sys
folders = {}
for entry in sorted(json.load(open(sys.argv[1]))["files"], key=lambda e: e["filename"]):
    folder = entry["filename"].rsplit("/", 1)[0]
    sums = folders.setdefault(folder, [0, 0, 0, 0])
    for i, key in enumerate(("line_covered", "line_total", "branch_covered", "branch_total")):
        sums[i] += entry[key]
folders["TOTAL"] = [sum(column) for column in zip(*folders.values())]
print(f"{'folder':<12} {'lines':>18} {'branches':>18}")
for folder, (lc, lt, bc, bt) in folders.items():
    print(f"{folder:<12} {lc:>5}/{lt:<5} {100 * lc / lt:5.1f}% {bc:>5}/{bt:<5} {100 * bc / bt:5.1f}%")
PY
if [ "$tests_status" -ne 0 ]; then
  echo "coverage: some tests failed (see build/coverage/ctest.log)" >&2
  exit 1
fi
