#!/bin/bash
# The call benchmark: full-duplex 16 kHz mono Opus calls over loopback through a local coturn,
# made by python3-aiortc (tools/bench/aiortc_call.py) and by our stack (bench/call_bench.cpp),
# one after the other, in three modes: a clean link, and 5 % random RTP loss on the way to the
# relay (tools/bench/lossy_relay.py) with retransmissions dropped ("loss5-noresend") or let
# through ("loss5-resend"); prints one table and the ratios per mode.
#
#   tools/bench/run_call_bench.sh [SECONDS] [MODES]   (default 5 seconds of call per stack and
#                                                     mode; MODES e.g. "clean loss5-noresend")
#
# CALL_BENCH_BIN overrides the C++ binary (default build/default/bench/call_bench; build it with
# `cmake --build --preset default --target call_bench`). The relay runs in the foreground of a
# child process on 127.0.0.1 with a free port, a fresh user and credential and a temporary
# folder, and is ended by its PID on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
call_seconds="${1:-5}"
modes="${2:-clean loss5-noresend loss5-resend}"
bin="${CALL_BENCH_BIN:-$root/build/default/bench/call_bench}"
py=/usr/bin/python3  # Debian's interpreter, which has aiortc

if ! [[ "$call_seconds" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/callbench.XXXXXX")"
turn_pid=""
lossy_pid=""
stop_lossy() {
  if [[ -n "$lossy_pid" ]]; then
    kill "$lossy_pid" 2>/dev/null || true
    wait "$lossy_pid" 2>/dev/null || true
    lossy_pid=""
  fi
}
cleanup() {
  stop_lossy
  if [[ -n "$turn_pid" ]]; then
    kill "$turn_pid" 2>/dev/null || true
    wait "$turn_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$("$py" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
min_port=$((20000 + (RANDOM % 400) * 100))
user=bench
credential="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat >"$tmp/turnserver.conf" <<EOF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$port
min-port=$min_port
max-port=$((min_port + 99))
lt-cred-mech
user=$user:$credential
realm=bench.test
fingerprint
no-tls
no-dtls
no-cli
no-multicast-peers
allow-loopback-peers
no-tcp-relay
userdb=$tmp/turndb
pidfile=$tmp/turnserver.pid
log-file=stdout
simple-log
EOF
turnserver -c "$tmp/turnserver.conf" >"$tmp/turnserver.log" 2>&1 &
turn_pid=$!

# Ready once it answers a STUN binding request.
if ! "$py" - "$port" <<'EOF'; then
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
request = bytes.fromhex("000100002112a442") + os.urandom(12)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    s.sendto(request, ("127.0.0.1", int(sys.argv[1])))
    try:
        if s.recv(512)[:2] == b"\x01\x01":
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
EOF
  echo "turnserver did not start:" >&2
  cat "$tmp/turnserver.log" >&2
  exit 1
fi
limit=$("$py" -c "import sys; print(int(float(sys.argv[1])) + 90)" "$call_seconds")
free_port() {
  "$py" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts what mode $1 needs in front of the relay and sets $url to it.
start_mode() {
  case "$1" in
    clean)
      url="turn:127.0.0.1:$port"
      ;;
    loss5-noresend | loss5-resend)
      local lossy_port flags=()
      lossy_port="$(free_port)"
      [[ "$1" == loss5-noresend ]] && flags=(--no-resend)
      "$py" "$here/lossy_relay.py" --listen-port "$lossy_port" --server-port "$port" --loss 0.05 \
        "${flags[@]}" --counts "$tmp/$2.counts.json" >/dev/null 2>>"$tmp/lossy.log" &
      lossy_pid=$!
      sleep 0.3
      url="turn:127.0.0.1:$lossy_port"
      ;;
    *)
      echo "unknown mode $1 (clean, loss5-noresend, loss5-resend)" >&2
      exit 2
      ;;
  esac
}

# One result argument for call_stats.py: the file, with the relay's counts when it made loss.
result_arg() {
  if [[ -f "$tmp/$1.counts.json" ]]; then echo "$tmp/$1.json@$tmp/$1.counts.json"; else echo "$tmp/$1.json"; fi
}

results=()
have_ours=1
[[ -x "$bin" ]] || have_ours=0
for mode in $modes; do
  start_mode "$mode" "aiortc-$mode"
  echo "aiortc, $mode: ${call_seconds} s call through $url ..." >&2
  timeout "$limit" "$py" "$here/aiortc_call.py" --turn "$url" --turn-username "$user" \
    --turn-credential "$credential" --seconds "$call_seconds" --mode "$mode" \
    --json "$tmp/aiortc-$mode.json" >/dev/null
  stop_lossy
  results+=("$(result_arg "aiortc-$mode")")

  [[ "$have_ours" == 1 ]] || continue
  start_mode "$mode" "ours-$mode"
  echo "ours, $mode: ${call_seconds} s call through $url ..." >&2
  QUORVEL_BENCH_TURN_URL="$url" QUORVEL_BENCH_TURN_USERNAME="$user" QUORVEL_BENCH_TURN_CREDENTIAL="$credential" \
    QUORVEL_BENCH_CALL_SECONDS="$call_seconds" QUORVEL_BENCH_MODE="$mode" timeout "$limit" "$bin" \
    --benchmark_out="$tmp/ours-$mode.json" --benchmark_out_format=json >"$tmp/ours.log" 2>&1 || {
    echo "call_bench failed:" >&2
    cat "$tmp/ours.log" >&2
    exit 1
  }
  stop_lossy
  results+=("$(result_arg "ours-$mode")")
done
[[ -s "$tmp/lossy.log" ]] && cat "$tmp/lossy.log" >&2

if [[ "$have_ours" == 0 ]]; then
  echo
  "$py" "$here/call_stats.py" "${results[@]}"
  echo
  echo "our stack: not built ($bin missing; cmake --build --preset default --target call_bench)"
  exit 0
fi

# The codec's own cost, for scale: both stacks run the same libopus.
codec_args=()
codec_bin="$(dirname "$bin")/codec_bench"
if [[ -x "$codec_bin" ]] && "$codec_bin" --benchmark_filter='^BM_OpusEncodeDecode20ms16kMono$' \
  --benchmark_out="$tmp/codec.json" --benchmark_out_format=json >/dev/null 2>&1; then
  codec_args=(--codec "$tmp/codec.json")
fi
echo
"$py" "$here/call_stats.py" "${results[@]}" "${codec_args[@]}"
