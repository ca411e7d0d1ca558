#!/usr/bin/env bash
# Line and branch coverage of the modules, the shared code and the stand-in
# by the native test suite (Wine and the release tests aside), with every
# line no test reaches listed by file.
#
#   scripts/coverage.sh     builds preset "coverage", runs its tests, prints
#                           the line report (the "Missing" column lists the
#                           unreached lines) and the branch summary
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

cmake --preset coverage >/dev/null
cmake --build --preset coverage
# Counters of an earlier run would add up with this one's.
find build/coverage -name '*.gcda' -delete
# A failing test still counts what it reached; the report says it failed.
tests_status=0
ctest --preset coverage >build/coverage/ctest.log 2>&1 || tests_status=$?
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
if [ "$tests_status" -ne 0 ]; then
  echo "coverage: some tests failed (see build/coverage/ctest.log)" >&2
  exit 1
fi
