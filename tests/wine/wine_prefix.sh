#!/usr/bin/env bash
# The Wine prefix of one test run, outside the tree (a prefix holds a link
# to / that recursive walks would follow):
#   wine_prefix.sh start <prefix>   a fresh prefix, its server kept up
#   wine_prefix.sh stop <prefix>    that prefix's server stopped, the prefix gone
#   wine_prefix.sh run <prefix> <command...>   the command in that prefix
# Wine's server is found through WINEPREFIX and TMPDIR, so both runs of this
# script must see the same TMPDIR.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# Without winemenubuilder.exe=d Wine writes menu entries into the home folder.
# A caller's own overrides come after these.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY

case "$action" in
start)
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  started=$EPOCHREALTIME
  # The server that stays up is started first, into the empty prefix:
  # started after wineboot, it would find wineboot's server still up and
  # quit. With its output on a pipe it would hold ctest's pipe open.
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot -i >/dev/null 2>&1
  awk -v from="$started" -v to="$EPOCHREALTIME" -v prefix="$WINEPREFIX" \
    'BEGIN { printf "Wine prefix %s ready in %.1f s\n", prefix, to - from }'
  ;;
stop)
  wineserver -k >/dev/null 2>&1 || true
  # The server's socket folder is named after the prefix's device and inode.
  if [ -d "$WINEPREFIX" ]; then
    server=$(stat -c '%d %i' "$WINEPREFIX" | awk '{ printf "server-%x-%x", $1, $2 }')
    for folder in "${TMPDIR:-/tmp}"/wine-*/"$server"; do
      [ -d "$folder" ] || continue
      rm -rf "$folder"
      rmdir "$(dirname "$folder")" 2>/dev/null || true
    done
  fi
  rm -rf "$WINEPREFIX"
  ;;
run)
  shift 2
  exec "$@"
  ;;
*)
  echo "usage: wine_prefix.sh start|stop|run <prefix> [command...]" >&2
  exit 2
  ;;
esac
