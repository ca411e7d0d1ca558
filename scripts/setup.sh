#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, when it
# is missing. Safe to run again: it does nothing once everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libcpp-httplib-dev nlohmann-json3-dev chromium
  libimobiledevice-dev libusbmuxd-dev libplist-dev libclang-rt-14-dev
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
  [ -n "$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages')" ] && exit 0
  $sudo apt-get update -q
  exit 0
fi

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
