#!/usr/bin/env bash
# scripts/test-env passes the command's output through byte for byte but for its filtered
# lines, a NUL byte included.   output_test.sh SOURCE_DIR
set -uo pipefail
root=$1
. "$(dirname "$0")/private_shm.sh"
private_shm "$@" || true
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'one\0two\nJackClient: fd limit reached\nthree\n' >"$tmp/in"
printf 'one\0two\nthree\n' >"$tmp/want"
timeout 120 "$root/scripts/test-env" cat "$tmp/in" >"$tmp/got" 2>&1
rc=$?
[ "$rc" = 0 ] || { cat "$tmp/got"; echo "FAIL: scripts/test-env failed ($rc)"; exit 1; }
cmp "$tmp/want" "$tmp/got" || { od -c "$tmp/got" | head; echo "FAIL: the output changed"; exit 1; }
echo PASS
