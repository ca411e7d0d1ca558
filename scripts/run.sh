#!/usr/bin/env bash
# The main job: the whole round trip on this machine. Installs what the
# native build needs, builds the modules and tools, and starts
#   - strumlight-monitor, the live page of what the game sees, whose
#     address it prints,
#   - the controller module in strumlight-host, which answers the touches
#     with LED colours (--leds mirror: the touched cells lit),
#   - the card reader module in a second strumlight-host (--aimeio),
# and a phone: a real one pointed at this PC, or the demo phone
# (strumlight-phone android --demo), started at once with --phone, or when
# no phone has connected within a few seconds. It ends at Ctrl-C or after
# --duration, and stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
usage: scripts/run.sh [options]
  --phone          start the demo phone at once
  --no-phone       never start the demo phone: wait for a real one
                   (default: start it when no phone has connected within
                   --phone-wait seconds)
  --phone-wait S   seconds to wait for a real phone (default 5)
  --duration S     end after S seconds (default: at Ctrl-C)
  --port N         the controller's port (default 52468)
  --page-port N    the live page's port (default 52480; 0 picks a free one)
  --udp            the controller listens for UDP (tcp=0) instead of TCP
  --build-dir DIR  run the programs already built in DIR: install and build
                   nothing (default: install, then build build/native)
USAGE
}

phone=auto
phone_wait=5
duration=0
port=52468
page_port=52480
tcp=1
build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --phone) phone=now ;;
    --no-phone) phone=never ;;
    --phone-wait) phone_wait=$2; shift ;;
    --duration) duration=$2; shift ;;
    --port) port=$2; shift ;;
    --page-port) page_port=$2; shift ;;
    --udp) tcp=0 ;;
    --build-dir) build_dir=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build_dir" ]; then
  "$root/scripts/setup.sh" run
  build_dir=$root/build/native
  cmake --preset native -S "$root" >/dev/null
  cmake --build "$build_dir" --target chuniio_strumlight aimeio_strumlight \
    strumlight-host strumlight-phone strumlight-monitor
fi
# The programs start from the demo's own folder.
build_dir=$(cd "$build_dir" && pwd)
host=$build_dir/tools/strumlight-host
monitor=$build_dir/tools/monitor/strumlight-monitor
phone_program=$build_dir/tools/strumlight-phone

if [ "$tcp" = 1 ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run.sh: something already listens on port $port; choose another with --port" >&2
  exit 1
fi

# The modules read segatools.ini from their working folder, and the card
# reader keeps its card file there: a folder of the demo's own.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/strumlight-demo.XXXXXX")
mkdir "$demo_dir/DEVICE"
printf '[strumlight]\ntcp=%s\nport=%s\n' "$tcp" "$port" >"$demo_dir/segatools.ini"

pids=()
phone_pid=""
stop_all() {
  trap - EXIT INT TERM
  # The phone first, so that it says goodbye and sums up while the
  # controller still listens.
  if [ -n "$phone_pid" ]; then
    kill -TERM "$phone_pid" 2>/dev/null || true
    wait "$phone_pid" 2>/dev/null || true
    echo "demo phone: $(tail -n 1 "$demo_dir/phone.log")"
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$demo_dir"
  echo "demo stopped"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Starts a program in the demo folder, in the background: its id is $!.
start() {
  (cd "$demo_dir" && exec "$@") &
}

alive() {
  kill -0 "$1" 2>/dev/null
}

# The page first: it waits for the block and hears every log line. Its own
# lines (the log as text) go to monitor.log.
start "$monitor" --port "$page_port" >"$demo_dir/monitor.log" 2>&1
pids+=($!)
monitor_pid=$!
page_by=$((SECONDS + 10))
until page=$(grep -o "page at http://[^ ]*" "$demo_dir/monitor.log" 2>/dev/null); do
  if ! alive "$monitor_pid" || [ $SECONDS -ge $page_by ]; then
    echo "run.sh: the monitor did not start:" >&2
    cat "$demo_dir/monitor.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "monitor: strumlight-monitor, pid $monitor_pid"
echo "open the live ${page}"

# The card reader first: each module zeroes the shared block when it maps it.
start "$host" --aimeio "$build_dir/aimeio_strumlight.so"
pids+=($!)
echo "card reader: strumlight-host --aimeio, pid $!"
# The host prints its module's log lines among its own; a copy of all of
# them goes to controller.log, where this script looks for the module's.
start "$host" --chuniio "$build_dir/chuniio_strumlight.so" --leds mirror \
  > >(tee "$demo_dir/controller.log") 2>&1
controller_pid=$!
pids+=($!)
echo "controller: strumlight-host --chuniio --leds mirror, pid $controller_pid"

log_has() {
  grep -q "$1" "$demo_dir/controller.log" 2>/dev/null
}

ready_by=$((SECONDS + 10))
until log_has "Waiting for device on port"; do
  if ! alive "$controller_pid" || [ $SECONDS -ge $ready_by ]; then
    echo "run.sh: the controller did not start:" >&2
    cat "$demo_dir/controller.log" >&2
    exit 1
  fi
  sleep 0.1
done

mode=TCP
[ "$tcp" = 1 ] || mode=UDP
# The Android server listens on IPv4 only.
read -r -a addresses <<<"$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -v ':' | tr '\n' ' ' || true)"
echo "point the phone app at this PC: ${addresses[*]:-its address} port $port ($mode)"

# The demo phone's own lines (every LED packet it gets) go to phone.log;
# its summary is printed when it stops.
start_phone() {
  local args=(android --port "$port" --demo --duration 31536000)
  [ "$tcp" = 1 ] || args+=(--udp)
  start "$phone_program" "${args[@]}" >"$demo_dir/phone.log" 2>&1
  phone_pid=$!
  echo "demo phone: strumlight-phone ${args[*]}, pid $phone_pid"
}

started=$SECONDS
if [ "$phone" = now ]; then
  start_phone
fi
while [ "$duration" = 0 ] || [ $((SECONDS - started)) -lt "${duration%.*}" ]; do
  if ! alive "$controller_pid"; then
    echo "run.sh: the controller ended" >&2
    exit 1
  fi
  if [ "$phone" = auto ] && [ -z "$phone_pid" ]; then
    if log_has "Device .* connected"; then
      phone=never
    elif [ $((SECONDS - started)) -ge "$phone_wait" ]; then
      echo "no phone connected within $phone_wait s: starting the demo phone"
      phone=now
      start_phone
    fi
  fi
  sleep 0.2
done
