#!/usr/bin/env bash
# Checks that the release depends only on its commit: builds the zip in this
# checkout (scripts/release.sh, reusing its builds) and again in a fresh
# clone of the same commit in another folder, with a path of another length,
# and compares the two zips byte for byte. On a difference it names the
# files that differ. The checkout must match its commit.
#
#   scripts/check_reproducible.sh     prints both checksums and the verdict
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! git diff-index --quiet HEAD --; then
  echo "check_reproducible: the checkout differs from its commit; commit first" >&2
  exit 1
fi
commit=$(git rev-parse HEAD)
# The zip release.sh names last; dist/ may hold older ones.
here=$(scripts/release.sh | sed -n 's/^release: \([^,]*\), .*/\1/p' | tail -n 1)

# On the other side of the toolchain's /usr from this checkout: the linker
# orders import tables by library path, so a link that named our libraries
# by their absolute paths would differ between the two.
if [[ "$root" < /usr ]]; then elsewhere=/var/tmp; else elsewhere=/tmp; fi
work=$(mktemp -d "$elsewhere/strumlight-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/a-second-checkout-elsewhere
git clone --quiet --no-checkout "$root" "$clone"
git -C "$clone" checkout --quiet "$commit"
started=$EPOCHREALTIME
"$clone/scripts/release.sh" >"$work/release.log" 2>&1 || { tail -n 40 "$work/release.log"; exit 1; }
there=$clone/$here
awk -v from="$started" -v to="$EPOCHREALTIME" \
  'BEGIN { printf "check_reproducible: the second build took %.0f s\n", to - from }'

sha256sum "$here" "$there"
if cmp -s "$here" "$there"; then
  echo "check_reproducible: the same $(stat -c %s "$here") bytes from both folders"
  exit 0
fi
echo "check_reproducible: the zips differ:" >&2
python3 - "$here" "$there" <<'PYTHON' >&2
import sys, zipfile
one, two = (zipfile.ZipFile(path) for path in sys.argv[1:])
names = sorted(set(one.namelist()) | set(two.namelist()))
for name in names:
    a = one.read(name) if name in one.namelist() else None
    b = two.read(name) if name in two.namelist() else None
    if a != b:
        print("  " + name)
PYTHON
exit 1
