#!/usr/bin/env bash
# The product as a cabinet runs it, under Wine: the 32-bit strumlight-host
# with chuniio_strumlight.dll and the 64-bit one with aimeio_strumlight.dll,
# in one Wine prefix (the caller's), while the native strumlight-phone plays
# an Android phone on 127.0.0.1, over TCP and then UDP. Its touches must reach the
# controller's slider, its pings and the LED colours must come back, and its
# card must reach the card reader in the other process through the named
# mapping.
#   tests/wine_end_to_end.sh <native build> <win32 build> <win64 build>
set -euo pipefail
native=$(realpath "$1")
win32=$(realpath "$2")
win64=$(realpath "$3")

work=$(mktemp -d /tmp/strumlight-e2e-XXXXXX)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "wine end to end: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}

# Waits up to 60 s (Wine starts slowly) for a line in a log.
wait_for_line() {
  local log=$1 text=$2
  for _ in $(seq 600); do
    grep -qF -- "$text" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$text' in $(basename "$log")"
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[strumlight]\ntcp=1\nport=%s\n[aime]\naimeGen=0\n' "$port" > "$work/segatools.ini"
# The controller imports libimobiledevice-1.0.dll; Windows looks for it in
# the working folder too.
cp "$win32/libimobiledevice-1.0.dll" "$work/"
cd "$work"

wine "$win64/tools/strumlight-host.exe" --aimeio "$(winepath -w "$win64/aimeio_strumlight.dll")" \
  --card-poll-ms 50 --duration 60 > card_reader.log 2>&1 &
pids+=($!)
wait_for_line card_reader.log "aime_io_init: 0x00000000"

# The controller maps the block after the card reader, so nothing written
# later is wiped.
wine "$win32/tools/strumlight-host.exe" --chuniio "$(winepath -w "$win32/chuniio_strumlight.dll")" \
  --duration 60 --leds 102030 > controller.log 2>&1 &
pids+=($!)
wait_for_line controller.log "chuni_io_jvs_init: 0x00000000"

# The listener comes up on its own thread: try until it accepts.
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$native/tools/strumlight-phone" android --host 127.0.0.1 --port "$port" --duration 2 \
  --slider 64 --coin 1 --pings 3 --card aime:0102030405060708090a > phone.log 2>&1 \
  || fail "strumlight-phone failed"

grep -q "3 of 3 ping(s) answered" phone.log || fail "the pings were not all answered"
grep -q "LED #1 changed: 10 20 30 10 20 30" phone.log || fail "the LED colours did not reach the phone"
wait_for_line controller.log "slider: 40 40 40 40"
wait_for_line controller.log "coins=1"
wait_for_line card_reader.log "card: AiMe 0102030405060708090a"
echo "wine end to end, TCP: touches, coin, pings, LED colours and the card crossed over"

# The same controller over UDP, in a host of its own.
kill "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
udp_port=$(python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[strumlight]\ntcp=0\nport=%s\n' "$udp_port" > segatools.ini
wine "$win32/tools/strumlight-host.exe" --chuniio "$(winepath -w "$win32/chuniio_strumlight.dll")" \
  --duration 60 --leds 405060 > controller_udp.log 2>&1 &
pids+=($!)
wait_for_line controller_udp.log "Waiting for device on port $udp_port"
"$native/tools/strumlight-phone" android --udp --host 127.0.0.1 --port "$udp_port" --duration 2 \
  --slider 80 --pings 3 > phone_udp.log 2>&1 || fail "strumlight-phone --udp failed"
grep -q "3 of 3 ping(s) answered" phone_udp.log || fail "the UDP pings were not all answered"
grep -q "LED #1 changed: 40 50 60 40 50 60" phone_udp.log || fail "the LED colours did not reach the UDP phone"
wait_for_line controller_udp.log "slider: 50 50 50 50"
echo "wine end to end, UDP: touches, pings and LED colours crossed over"
