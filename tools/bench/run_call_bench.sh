#!/bin/bash
# The call benchmark: one full-duplex 16 kHz mono Opus call over loopback through a local coturn,
# made by python3-aiortc (tools/bench/aiortc_call.py) and by our stack (bench/call_bench.cpp),
# one after the other; prints one table and the ratios.
#
#   tools/bench/run_call_bench.sh [SECONDS]        (default 10 seconds of call per stack)
#
# CALL_BENCH_BIN overrides the C++ binary (default build/default/bench/call_bench; build it with
# `cmake --build --preset default --target call_bench`). The relay runs in the foreground of a
# child process on 127.0.0.1 with a free port, a fresh user and credential and a temporary
# folder, and is ended by its PID on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
call_seconds="${1:-10}"
bin="${CALL_BENCH_BIN:-$root/build/default/bench/call_bench}"
py=/usr/bin/python3  # Debian's interpreter, which has aiortc

if ! [[ "$call_seconds" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/callbench.XXXXXX")"
turn_pid=""
cleanup() {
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
url="turn:127.0.0.1:$port"
limit=$("$py" -c "import sys; print(int(float(sys.argv[1])) + 90)" "$call_seconds")

echo "aiortc: ${call_seconds} s call through $url ..." >&2
timeout "$limit" "$py" "$here/aiortc_call.py" --turn "$url" --turn-username "$user" \
  --turn-credential "$credential" --seconds "$call_seconds" --json "$tmp/aiortc.json" >/dev/null

if [[ ! -x "$bin" ]]; then
  echo
  "$py" "$here/call_stats.py" "$tmp/aiortc.json"
  echo
  echo "our stack: not built ($bin missing; cmake --build --preset default --target call_bench)"
  exit 0
fi

echo "ours: ${call_seconds} s call through $url ..." >&2
QUORVEL_BENCH_TURN_URL="$url" QUORVEL_BENCH_TURN_USERNAME="$user" QUORVEL_BENCH_TURN_CREDENTIAL="$credential" \
  QUORVEL_BENCH_CALL_SECONDS="$call_seconds" timeout "$limit" "$bin" \
  --benchmark_out="$tmp/ours.json" --benchmark_out_format=json >"$tmp/ours.log" 2>&1 || {
  echo "call_bench failed:" >&2
  cat "$tmp/ours.log" >&2
  exit 1
}
# The codec's own cost, for scale: both stacks run the same libopus.
codec_args=()
codec_bin="$(dirname "$bin")/codec_bench"
if [[ -x "$codec_bin" ]] && "$codec_bin" --benchmark_filter='^BM_OpusEncodeDecode20ms16kMono$' \
  --benchmark_out="$tmp/codec.json" --benchmark_out_format=json >/dev/null 2>&1; then
  codec_args=(--codec "$tmp/codec.json")
fi
echo
"$py" "$here/call_stats.py" "$tmp/aiortc.json" "$tmp/ours.json" "${codec_args[@]}"
