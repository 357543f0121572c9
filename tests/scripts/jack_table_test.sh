#!/usr/bin/env bash
# JACK's table of servers after killed servers: scripts/test-env still comes up, and with the
# table full of live servers it fails at once, naming the cause (scripts/run too, keeping no
# folder of its run). Runs in a /dev/shm (and IPC namespace) of its own so that no other world
# on the machine is touched.
#   jack_table_test.sh SOURCE_DIR killed|full
set -uo pipefail
root=$1 case=$2
. "$(dirname "$0")/private_shm.sh"
private_shm "$@" || { echo "needs unshare -m (root or user namespaces)"; exit 77; }

fail() { echo "FAIL: $*"; exit 1; }
servers=()
tmp=$(mktemp -d)
end_servers() {
  for p in "${servers[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap end_servers EXIT
export JACK_NO_AUDIO_RESERVATION=1

# Eight servers, each up (bounded) before the next starts.
for i in $(seq 8); do
  jackd -n "killed-$i" --no-realtime -d dummy -r 48000 -p 512 >/dev/null 2>&1 </dev/null &
  servers+=($!)
  JACK_DEFAULT_SERVER=killed-$i timeout 20 jack_wait -w -t 15 >/dev/null 2>&1 || fail "server $i did not start"
done
# The table is full: a ninth server cannot start.
timeout 20 jackd -n ninth --no-realtime -d dummy -r 48000 -p 512 >"$tmp/ninth.log" 2>&1 </dev/null
grep -q 'Too many servers' "$tmp/ninth.log" || { cat "$tmp/ninth.log"; fail "the table was not full"; }

if [ "$case" = killed ]; then
  for p in "${servers[@]}"; do kill -KILL "$p"; wait "$p" 2>/dev/null; done
  servers=()
  out=$(timeout 120 "$root/scripts/test-env" jack_lsp 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" = 0 ] || fail "scripts/test-env failed ($rc)"
  grep -q '^system:capture_1$' <<<"$out" || fail "no JACK ports inside the world"
  grep -q "killed-5 (PID [0-9]*) is gone" <<<"$out" || fail "the freed slots are not named"
  # A second world after the first ended: its slot was freed too.
  timeout 120 "$root/scripts/test-env" true || fail "a second world did not come up"
else
  start=$SECONDS
  out=$(timeout 120 "$root/scripts/test-env" true 2>&1)
  rc=$?
  took=$((SECONDS - start))
  echo "$out"
  [ "$rc" != 0 ] || fail "a world came up with the table full of live servers"
  grep -q 'killed-3 (PID' <<<"$out" || fail "the servers holding the table are not named"
  grep -q 'unshare -m' <<<"$out" || fail "no remedy printed"
  # jackd exits at once; waiting for jack_wait's 15 s time-out would be the old fault.
  [ "$took" -lt 12 ] || fail "waited ${took}s for a server that had exited"
  # scripts/run is refused likewise, and keeps no folder: it never started the program.
  TMPDIR=$tmp DISPLAY= timeout 120 "$root/scripts/run" --no-build --dummy-audio >"$tmp/run.out" 2>&1 &
  run=$!
  wait "$run"
  rc=$?
  cat "$tmp/run.out"
  [ "$rc" != 0 ] || fail "scripts/run went on with the table full of live servers"
  grep -q 'killed-3 (PID' "$tmp/run.out" || fail "scripts/run did not name the servers holding the table"
  grep -q 'kept in' "$tmp/run.out" && fail "scripts/run said it kept a folder"
  ls -d "$root"/build/run/*-"$run" "$root"/build/run/.*-"$run" 2>/dev/null && fail "scripts/run left a folder"
fi
echo PASS
