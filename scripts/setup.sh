#!/usr/bin/env bash
# Installs what is missing from Debian's packages. Safe to run again: it does
# nothing once everything is there.
#   scripts/setup.sh        what the test command needs: everything, with the
#                           Windows cross compilers, Wine, clang and the fuzzers
#   scripts/setup.sh run    what the main job needs: the native build alone
set -euo pipefail

run_packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libcli11-dev
  libcpp-httplib-dev nlohmann-json3-dev
  libimobiledevice-dev libusbmuxd-dev libplist-dev
)
test_packages=(
  "${run_packages[@]}"
  clang libbenchmark-dev libclang-rt-14-dev chromium
  # scripts/coverage.sh
  gcovr
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  # dpkg-source (scripts/debian_source.sh), for the Windows monitor's
  # cpp-httplib and the iOS libraries' OpenSSL
  dpkg-dev
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine32:i386 wine64 python3
  # The iOS libraries' cross build (third_party/build_ios_libraries.sh).
  autoconf automake libtool make patch perl bzip2 xz-utils
)

mode=${1:-test}
case "$mode" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# The iOS libraries' build finds the Debian mirror for OpenSSL's source in
# apt's package lists.
if [ ${#missing[@]} -eq 0 ]; then
  [ "$mode" = test ] || exit 0
  [ -n "$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages')" ] && exit 0
  $sudo apt-get update -q
  exit 0
fi

echo "setup: installing ${missing[*]}"
# Wine's 32-bit half comes from the i386 architecture.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
