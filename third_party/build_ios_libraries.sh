#!/usr/bin/env bash
# Cross-builds libimobiledevice and what it needs (OpenSSL, libplist,
# libusbmuxd) for 32-bit Windows with i686-w64-mingw32, libraries only: no
# tools, docs or C++ bindings.
#
#   third_party/build_ios_libraries.sh <work folder>
#
# The DLLs end up in <work folder>/prefix/bin, headers and import libraries
# in prefix/include and prefix/lib. Each library is rebuilt only when its
# sources, its patches or this script changed. Quiet on success; a failing
# step prints its log.
#
# The three small libraries are the upstream releases kept beside this
# script (checked against SHA256SUMS). OpenSSL is Debian's source package,
# fetched once per work folder by scripts/debian_source.sh, which leaves the
# machine's apt setup as it was; apt checks it against the signed archive.
set -euo pipefail

third_party=$(cd "$(dirname "$0")" && pwd)
script=$third_party/$(basename "$0") # whole: the steps change folders
root=$(dirname "$third_party")
work=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$work/prefix
logs=$work/logs
host=i686-w64-mingw32
jobs=${STRUMLIGHT_LIBRARY_JOBS:-$(nproc)}
mkdir -p "$prefix" "$logs"

# Same input, same DLLs: no timestamps, no build folder in the binaries.
export SOURCE_DATE_EPOCH=1577836800 # 2020-01-01, as old as these releases
export CC=$host-gcc CXX=$host-g++ AR=$host-ar RANLIB=$host-ranlib
export CFLAGS="-O2 -ffile-prefix-map=$work/=" CXXFLAGS="-O2 -ffile-prefix-map=$work/="
export LDFLAGS="-Wl,--no-insert-timestamp"
# Only our own .pc files: the build machine's openssl and gnutls would leak in.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

# run <log name> <command...>: the command's output goes to its log, which is
# printed if it fails.
run() {
  local log=$logs/$1.log
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "build_ios_libraries: failed: $*" >&2
    echo "---- $log (last 60 lines) ----" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

# up_to_date <name> <inputs...>: true when <name> was built from exactly these
# inputs (and this script); otherwise forgets it, so it is built again.
up_to_date() {
  local name=$1
  shift
  local stamp=$work/$name.stamp
  local digest
  digest=$(cat "$script" "$@" | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
    return 0
  fi
  rm -f "$stamp"
  echo "$digest" >"$work/$name.digest"
  return 1
}

built() { mv "$work/$1.digest" "$work/$1.stamp"; }

# fresh_source <name>: no build folder and no log left of <name>.
fresh_source() {
  rm -rf "${work:?}/$1" "$logs/$1.log"
}

(cd "$third_party" && sha256sum --quiet -c SHA256SUMS) || {
  echo "build_ios_libraries: the sources in $third_party do not match SHA256SUMS" >&2
  exit 1
}

build_openssl() {
  # Plain "openssl" would name the security update, whose .dsc is not on
  # the mirror: the script asks for bookworm's.
  run openssl-fetch "$root/scripts/debian_source.sh" openssl "$work/openssl-source"
  up_to_date openssl "$work"/openssl-source/download/openssl_*.dsc && return 0
  fresh_source openssl
  run openssl cp -a "$work/openssl-source/source" "$work/openssl"
  cd "$work/openssl"
  # Debian's pic.patch makes the 32-bit MinGW assembler fail on des-586.S
  # (BFD_RELOC_386_GOTPC); the rest of Debian's patches stay.
  run openssl patch -R -p1 -i debian/patches/pic.patch
  # No configuration, engine or module is loaded from a path by itself. The
  # built-in paths, which a caller could still ask for, name OpenSSL's
  # Windows default folders (only an administrator can create them) rather
  # than this build's folder.
  # Configure puts the cross prefix before CC itself, and the flags of the
  # environment would replace its own: they are given on its command line.
  run openssl env -u CC -u CXX -u AR -u RANLIB -u CFLAGS -u CXXFLAGS -u LDFLAGS \
    ./Configure mingw --cross-compile-prefix=$host- shared no-tests \
    no-autoload-config no-engine no-legacy --prefix="$prefix" --libdir=lib \
    -Wl,--no-insert-timestamp
  # It builds in its own tree, so its file names are relative already.
  run openssl make -j"$jobs" build_libs \
    "OPENSSLDIR=C:/Program Files (x86)/Common Files/SSL" \
    "ENGINESDIR=C:/Program Files (x86)/OpenSSL/lib/engines-3" \
    "MODULESDIR=C:/Program Files (x86)/OpenSSL/lib/ossl-modules"
  run openssl make install_dev
  cd "$work"
  built openssl
}

# import_libraries <library...>: the linker arguments for our own import
# libraries, given to configure in place of pkg-config's -L and -l. GNU ld
# orders a DLL's import table by the paths of the import libraries it read
# (SORT(*) in its default script): with absolute paths, ours came before or
# after the toolchain's /usr ones as the work folder sorted. The libraries
# link in their src/ folder, from where this relative path is the same in
# every work folder.
import_libraries() {
  local library
  for library in "$@"; do
    printf -- '-Wl,../../prefix/lib/lib%s.dll.a ' "$library"
  done
}

# autotools_source <name> <tarball> <patches...>: unpacks, patches and
# configures one of the small libraries, built only as a DLL.
autotools_source() {
  local name=$1 tarball=$2
  shift 2
  fresh_source "$name"
  mkdir -p "$work/$name"
  run "$name" tar -xf "$tarball" -C "$work/$name" --strip-components=1
  cd "$work/$name"
  local patch
  for patch in "$@"; do
    run "$name" patch -p1 -i "$patch"
  done
  # The release tarballs ship no configure.
  NOCONFIGURE=1 run "$name" ./autogen.sh
  run "$name" ./configure --host=$host --prefix="$prefix" --enable-shared \
    --disable-static --without-cython "${configure_options[@]}"
}

build_libplist() {
  local tarball=$third_party/libplist-2.2.0.tar.bz2
  up_to_date libplist "$tarball" && return 0
  configure_options=()
  autotools_source libplist "$tarball"
  run libplist make -j"$jobs" -C libcnary
  run libplist make -j"$jobs" -C src libplist-2.0.la
  # Without libplist++ and its headers.
  run libplist make -C src install-libLTLIBRARIES install-pkgconfigDATA \
    lib_LTLIBRARIES=libplist-2.0.la pkgconfig_DATA=libplist-2.0.pc
  run libplist make -C include install nobase_include_HEADERS=plist/plist.h
  cd "$work"
  built libplist
}

build_libusbmuxd() {
  local tarball=$third_party/libusbmuxd-2.0.2.tar.xz
  local patches=("$third_party/patches/libusbmuxd-2.0.2-getifaddrs.patch"
    "$third_party/patches/libusbmuxd-2.0.2-connect-refused.patch")
  up_to_date libusbmuxd "$tarball" "${patches[@]}" "$work/libplist.stamp" && return 0
  configure_options=(--without-inotify "libplist_LIBS=$(import_libraries plist-2.0)")
  autotools_source libusbmuxd "$tarball" "${patches[@]}"
  run libusbmuxd make -j"$jobs" -C common
  run libusbmuxd make -j"$jobs" -C src
  run libusbmuxd make -C src install
  run libusbmuxd make -C include install
  cd "$work"
  built libusbmuxd
}

build_libimobiledevice() {
  local tarball=$third_party/libimobiledevice-1.3.0.tar.xz
  local patch=$third_party/patches/libimobiledevice-1.3.0-getifaddrs.patch
  up_to_date libimobiledevice "$tarball" "$patch" "$work/openssl.stamp" \
    "$work/libusbmuxd.stamp" && return 0
  configure_options=("libplist_LIBS=$(import_libraries plist-2.0)"
    "libusbmuxd_LIBS=$(import_libraries usbmuxd-2.0)"
    "openssl_LIBS=$(import_libraries ssl crypto)")
  autotools_source libimobiledevice "$tarball" "$patch"
  run libimobiledevice make -j"$jobs" -C common
  run libimobiledevice make -j"$jobs" -C src
  run libimobiledevice make -C src install
  run libimobiledevice make -C include install
  cd "$work"
  built libimobiledevice
}

build_openssl
build_libplist
build_libusbmuxd
build_libimobiledevice
# What a release holds: stripped DLLs.
for dll in libcrypto-3 libssl-3 libplist-2.0 libusbmuxd-2.0 libimobiledevice-1.0; do
  run strip $host-strip --strip-unneeded "$prefix/bin/$dll.dll"
done
