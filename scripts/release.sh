#!/usr/bin/env bash
# Makes the player's download, dist/strumlight-<version>-windows.zip: both
# modules, the iOS libraries, the Windows tools that check a setup, a sample
# segatools.ini, the player's README.txt, the libraries' licences and
# SHA256SUMS. Builds the win32 and win64 presets first.
#
# The zip depends only on the commit: two checkouts of one commit, in any
# folders, give the same bytes (scripts/check_reproducible.sh checks it).
# Its time stamps are the commit's time (SOURCE_DATE_EPOCH), the binaries
# carry no time stamp and no build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

if ! git diff-index --quiet HEAD --; then
  echo "release: the checkout differs from its commit; the zip's version says so" >&2
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
win32=build/win32
win64=build/win64
# The iOS libraries, which the win32 build makes from source (common/ios_dlls.txt).
ios_libraries=$win32/third_party

header=$win32/generated/strumlight_version.h
version=$(sed -n 's/^#define STRUMLIGHT_VERSION "\(.*\)"$/\1/p' "$header")
commit=$(sed -n 's/^#define STRUMLIGHT_COMMIT "\(.*\)"$/\1/p' "$header")
name=strumlight-$version-windows
stage=build/release/$name
rm -rf build/release
mkdir -p "$stage/licenses" dist

cp "$win32/chuniio_strumlight.dll" "$win64/aimeio_strumlight.dll" "$stage/"
for dll in $(awk '!/^#/ && NF { print $2 }' common/ios_dlls.txt); do
  cp "$ios_libraries/prefix/bin/$dll" "$stage/"
done
cp "$win32/tools/strumlight-host-chuniio.exe" "$win64/tools/strumlight-host-aimeio.exe" \
  "$win64/tools/strumlight-debug-monitor.exe" "$win64/tools/strumlight-monitor.exe" "$stage/"

# Text for Windows: CRLF line ends; the version and commit filled in.
openssl_version=$(basename "$(ls "$ios_libraries"/openssl-source/download/openssl_*.dsc)" .dsc)
openssl_version=${openssl_version#openssl_}
windows_text() {
  sed -e "s/@VERSION@/$version/g" -e "s/@COMMIT@/$commit/g" \
      -e "s/@OPENSSL_VERSION@/$openssl_version/g" -e 's/$/\r/' "$1" >"$2"
}
windows_text package/README.txt "$stage/README.txt"
windows_text package/segatools.ini "$stage/segatools.ini"
windows_text package/SOURCES.txt "$stage/licenses/SOURCES.txt"

# The licence texts from the sources themselves: one LGPL-2.1 text, which
# the three small libraries carry alike, and OpenSSL's.
lgpl_texts=$(for member in libplist-2.2.0.tar.bz2:libplist-2.2.0/COPYING.LESSER \
    libusbmuxd-2.0.2.tar.xz:libusbmuxd-2.0.2/COPYING \
    libimobiledevice-1.3.0.tar.xz:libimobiledevice-1.3.0/COPYING.LESSER; do
  tar -xOf "third_party/${member%%:*}" "${member#*:}" | sha256sum
done | sort -u)
if [ "$(echo "$lgpl_texts" | wc -l)" -ne 1 ]; then
  echo "release: the three libraries' LGPL texts differ" >&2
  exit 1
fi
tar -xOf third_party/libusbmuxd-2.0.2.tar.xz libusbmuxd-2.0.2/COPYING \
  | sed 's/$/\r/' >"$stage/licenses/LGPL-2.1.txt"
sed 's/$/\r/' "$ios_libraries/openssl-source/source/LICENSE.txt" >"$stage/licenses/OpenSSL-LICENSE.txt"
# What the tools compile in: CLI11, nlohmann-json, cpp-httplib, and MinGW-w64's
# runtime (winpthreads in strumlight-monitor); Debian's copyright files hold
# their licences.
for notice in CLI11:libcli11-dev nlohmann-json:nlohmann-json3-dev \
    cpp-httplib:libcpp-httplib-dev mingw-w64:mingw-w64-common; do
  sed 's/$/\r/' "/usr/share/doc/${notice#*:}/copyright" >"$stage/licenses/${notice%%:*}.txt"
done

(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort \
  | xargs sha256sum >SHA256SUMS)

zip=dist/$name.zip
python3 scripts/reproducible_zip.py "$stage" "$zip" "$SOURCE_DATE_EPOCH"
echo "release: $zip, $(stat -c %s "$zip") bytes, sha256 $(sha256sum "$zip" | cut -d' ' -f1)"
