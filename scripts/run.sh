#!/usr/bin/env bash
# The main job: builds the native controller module and strumlight-host, and
# starts the host with the module, in the folder given as the first argument
# (default: the current folder, where segatools.ini is read). Further
# arguments go to strumlight-host (see --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake --preset native -S "$root" >/dev/null
cmake --build "$root/build/native" --target strumlight-host chuniio_strumlight
workdir=${1:-.}
shift || true
cd "$workdir"
exec "$root/build/native/tools/strumlight-host" --chuniio "$root/build/native/chuniio_strumlight.so" "$@"
