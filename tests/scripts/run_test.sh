#!/usr/bin/env bash
# scripts/run as a user meets it, with the program built in build/default.
#   run_test.sh SOURCE_DIR ends     the window comes up, at its own size with a frame and a close
#                                   button, under a window manager started for a bare X server
#                                   beside a client that comes and goes; of two runs started
#                                   together one goes on, and a second run is refused before it
#                                   starts a world;
#                                   TERM, HUP and Ctrl-C each end every process the run started
#                                   (and print no bare line of the shell's about the signal),
#                                   and the program's log is kept where the last line says
#   run_test.sh SOURCE_DIR wm       on a bare X server that another client connects to and leaves
#                                   every 0.05 s, the window manager the world starts holds the
#                                   screen every time
#   run_test.sh SOURCE_DIR xvfb     with --xvfb the program comes up on an X server of the run's
#                                   own, the printed command takes a screenshot, and a HUP to the
#                                   whole group (the terminal closed) ends that server too, twice
#   run_test.sh SOURCE_DIR verify   the printed command verifies an address signed up at the
#                                   identity stand-in; the run (without the program) keeps no folder
#   run_test.sh SOURCE_DIR tone     with --tone the microphone hears the tone, and the printed
#                                   command records what the virtual device plays
set -uo pipefail
root=$1 case=$2
. "$(dirname "$0")/private_shm.sh"
private_shm "$@" || true

fail() { echo "FAIL: $*"; exit 1; }
tmp=$(mktemp -d)
export TMPDIR=$tmp
mark=run-test-$$-$RANDOM
xvfb=
run=
churn=
cleanup() {
  [ -n "$churn" ] && kill "$churn" 2>/dev/null
  [ -n "$run" ] && kill -KILL "$run" 2>/dev/null
  for p in $(marked); do kill -KILL "$p" 2>/dev/null; done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every process whose environment carries this test's mark, wherever it was reparented to.
marked() {
  grep -lasF "QUORVEL_RUN_TEST_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}
# Waits (bounded) until a command succeeds.   until_ok SECONDS COMMAND...
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
# A run of scripts/run in the background, its output in $tmp/$1.out.   start_run NAME ARGS...
start_run() {
  local name=$1
  shift
  # In a process group of its own, with SIGINT as a terminal's foreground job has it (a
  # background job of a script would ignore it).
  QUORVEL_RUN_TEST_MARK=$mark setsid env --default-signal=INT "$root/scripts/run" --no-build "$@" \
    >"$tmp/$name.out" 2>&1 &
  run=$!
}
program_pid() { for p in $(marked); do [ "$(cat /proc/$p/comm 2>/dev/null)" = QuorvelApp ] && echo "$p"; done; }
program_up() { [ -n "$(program_pid)" ]; }
# A window of this run's program among those the window manager manages.
program_window() {
  local w pid
  pid=$(program_pid)
  [ -n "$pid" ] || return 1
  for w in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
    xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" && { echo "$w"; return 0; }
  done
  return 1
}
window_up() { program_window >/dev/null; }
# The window keeps its own size (350 x 520, not the screen's) inside a frame with a title bar
# and a close button.   framed_at_own_size WINDOW
framed_at_own_size() {
  local size top
  size=$(xwininfo -id "$1" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
  top=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *[0-9]*, *[0-9]*, *\([0-9]*\),.*/\1/p')
  [ "$size" = 350x520 ] && [ "${top:-0}" -gt 0 ] &&
    xprop -id "$1" _NET_WM_ALLOWED_ACTIONS 2>/dev/null | grep -q _NET_WM_ACTION_CLOSE
}
run_gone() { ! kill -0 "$run" 2>/dev/null; }
none_left() { [ -z "$(marked)" ]; }
# The folder the last line of a run's output names, removed once looked at.
kept_of() { tail -n 1 "$1" | sed -n 's/^run: the program.s log and the crash reports are kept in //p'; }

# A bare X server, as xvfb-run gives (it resets whenever its last client leaves).
bare_x() {
  exec 5>"$tmp/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  until_ok 30 test -s "$tmp/display" || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$tmp/display")
  unset XAUTHORITY WAYLAND_DISPLAY QT_QPA_PLATFORM
}
# Another client (a screenshot, a poller) that connects and leaves every 0.05 s.
start_churn() {
  (while :; do xprop -root -len 1 WM_NAME >/dev/null 2>&1; sleep 0.05; done) &
  churn=$!
}

case "$case" in
wm)
  bare_x
  start_churn
  for i in $(seq 100); do
    (
      . "$root/scripts/lib/world.sh"
      world_init wm-test
      world_window_manager
      rc=$?
      held=0
      world_wm_running && kill -0 "${world_pids[-1]}" 2>/dev/null && held=1
      if [ "$held" = 0 ] && [ "$rc" = 0 ]; then
        echo "start $i: the window manager was said to have started but does not hold the screen; its log:"
        cat "$W/wm.log"
        exit 1
      fi
      [ "$held" = 1 ] || { echo "start $i: the window manager failed, and said so"; cat "$W/wm.log"; exit 1; }
    ) || fail "the window manager did not hold the screen"
  done
  ;;
ends)
  [ -x "$root/build/default/src/shell/QuorvelApp" ] || fail "the program is not built"
  bare_x
  start_churn
  for sig in TERM HUP INT; do
    out=$tmp/$sig.out
    start_run "$sig"
    if [ "$sig" = TERM ]; then
      # Two runs started together: one goes on, the other is refused before it starts a world.
      a=$run
      start_run "$sig-twin"
      b=$run
      until_ok 60 eval '! kill -0 $a 2>/dev/null || ! kill -0 $b 2>/dev/null' ||
        { cat "$tmp/$sig.out" "$tmp/$sig-twin.out"; fail "two runs started together both went on"; }
      if kill -0 "$a" 2>/dev/null; then
        run=$a refused=$b refused_out=$tmp/$sig-twin.out
      else
        run=$b refused=$a refused_out=$out out=$tmp/$sig-twin.out
      fi
      wait "$refused"
      rc=$?
      cat "$refused_out"
      [ "$rc" = 1 ] || fail "of two runs started together, one ended with $rc"
      grep -q "already running (PID $run)" "$refused_out" || fail "the refused run did not say why"
      grep -q 'test account' "$refused_out" && fail "the refused run started a world"
    fi
    until_ok 120 program_up || { cat "$out"; fail "$sig: the program did not start"; }
    until_ok 60 window_up || { cat "$out"; fail "$sig: no window under a window manager"; }
    grep -q 'started openbox' "$out" || fail "$sig: no window manager started"
    window=$(program_window)
    if ! until_ok 30 framed_at_own_size "$window"; then
      xwininfo -id "$window" | grep -E 'Width|Height'
      xprop -id "$window" _NET_FRAME_EXTENTS _NET_WM_ALLOWED_ACTIONS
      fail "$sig: the window is not framed at its own size with a close button"
    fi
    if [ "$sig" = TERM ]; then
      # A second run is refused at once, before any world or account.
      first=$run
      QUORVEL_RUN_TEST_MARK=$mark timeout 60 "$root/scripts/run" --no-build >"$tmp/second.out" 2>&1
      rc=$?
      cat "$tmp/second.out"
      [ "$rc" = 1 ] || fail "a second run went on ($rc)"
      grep -q "already running (PID $first)" "$tmp/second.out" || fail "the second run did not say why"
      grep -q 'test account' "$tmp/second.out" && fail "the second run started a world"
      run=$first
    fi
    if [ "$sig" = INT ]; then kill -INT -- "-$run"; else kill "-$sig" "$run"; fi
    if ! until_ok 60 run_gone; then
      grep -E 'State|Sig(Ign|Cgt)|PPid' "/proc/$run/status"
      for p in $(marked); do ps -o pid,ppid,pgid,stat,args -p "$p" | tail -n 1; done
      fail "$sig: scripts/run did not end"
    fi
    wait "$run" 2>/dev/null
    # Whatever is still there a few seconds later was left behind.
    if ! until_ok 5 none_left; then
      for p in $(marked); do ps -o pid,ppid,args -p "$p"; done
      fail "$sig: processes left behind"
    fi
    cat "$out"
    grep -xE 'Terminated|Hangup' "$out" && fail "$sig: a bare line of the shell's about the signal"
    kept=$(kept_of "$out")
    [ -n "$kept" ] || fail "$sig: the last line does not name the kept folder"
    # The program opens its log at start (it may hold no line yet).
    [ -f "$kept/state/QuorvelApp/log/quorvel.log" ] || fail "$sig: the program's log was not kept"
    [ -f "$kept/crash-reports.jsonl" ] || fail "$sig: the crash reports were not kept"
    rm -rf "$kept"
    run=
  done
  ;;
xvfb)
  [ -x "$root/build/default/src/shell/QuorvelApp" ] || fail "the program is not built"
  unset DISPLAY XAUTHORITY WAYLAND_DISPLAY QT_QPA_PLATFORM
  # The terminal closed (a HUP to the whole group) ends the X server of the run too, so that
  # the next run comes up.
  for n in 1 2; do
    out=$tmp/xvfb-$n.out
    start_run "xvfb-$n" --xvfb
    until_ok 120 program_up || { cat "$out"; fail "run $n: the program did not start"; }
    display=$(sed -n 's/^run: Xvfb on display \(:[0-9]*\);.*/\1/p' "$out")
    [ -n "$display" ] || { cat "$out"; fail "run $n: no display printed"; }
    export DISPLAY=$display
    export XAUTHORITY=$(sed -n 's/^ *XAUTHORITY=\([^ ]*\) import .*/\1/p' "$out")
    until_ok 60 window_up || { cat "$out"; fail "run $n: no window under a window manager"; }
    window=$(program_window)
    until_ok 30 framed_at_own_size "$window" || fail "run $n: the window is not framed at its own size"
    # The printed screenshot command.
    (cd "$tmp" && eval "$(grep -A1 '^run: Xvfb on display' "$out" | tail -n 1)") || fail "run $n: the screenshot failed"
    [ -s "$tmp/shot.png" ] || fail "run $n: no screenshot"
    rm -f "$tmp/shot.png"
    kill -HUP -- "-$run"
    if ! until_ok 60 run_gone; then
      grep -E 'State|Sig(Ign|Cgt)' "/proc/$run/status"
      for p in $(marked); do ps -o pid,ppid,pgid,stat,wchan:20,args -p "$p" | tail -n 1; done
      fail "run $n: scripts/run did not end on a HUP to its group"
    fi
    wait "$run" 2>/dev/null
    until_ok 5 none_left || { for p in $(marked); do ps -o pid,ppid,args -p "$p"; done; fail "run $n: processes left behind"; }
    cat "$out"
    grep -xE 'Terminated|Hangup' "$out" && fail "run $n: a bare line of the shell's about the signal"
    rm -rf "$(kept_of "$out")"
    run=
  done
  ;;
verify)
  out=$tmp/verify.out
  # Inside the world: sign up, then run the verification command the run printed.
  start_run verify --world-only -- bash -c '
    set -e
    api=$QUORVEL_IDENTITY_BASE/identitytoolkit/v3/relyingparty
    curl -sf --max-time 10 --cacert "$QUORVEL_CA_BUNDLE" "$api/signupNewUser?key=$WORLD_API_KEY" \
      -H "Content-Type: application/json" -d "{\"email\": \"new@example.com\", \"password\": \"secret-7\"}" >/dev/null
    account() {
      curl -sf --max-time 10 --cacert "$QUORVEL_CA_BUNDLE" "$WORLD_IDENTITY_CONTROL/account" -d "{\"email\": \"new@example.com\"}"
    }
    account | grep -q "\"emailVerified\": false"
    command=$(grep -A1 "verify a signed-up address" "$1" | tail -n 1 | sed "s/ADDRESS/new@example.com/")
    eval "$command" >/dev/null
    account | grep -q "\"emailVerified\": true"
    echo VERIFIED' bash "$tmp/verify.out"
  until_ok 180 run_gone || fail "the world did not end"
  wait "$run"
  rc=$?
  cat "$out"
  # A run that never started the program keeps no folder.
  kept=$(kept_of "$out")
  rm -rf "$kept"
  [ -z "$kept" ] || fail "a run without the program kept $kept"
  ls -d "$root"/build/run/*-"$run" "$root"/build/run/.*-"$run" 2>/dev/null && fail "a run without the program left a folder"
  run=
  [ "$rc" = 0 ] && grep -q '^VERIFIED$' "$out" || fail "the printed command did not verify the address ($rc)"
  ;;
tone)
  command -v arecord >/dev/null || { echo "needs alsa-utils"; exit 77; }
  # Inside the world: copy the microphone to the virtual device while the printed command
  # records it.
  start_run tone --tone 700 --world-only -- bash -c '
    cd "$2"
    timeout 60 arecord -q -D ci_mic -f S16_LE -r 16000 -c 1 -d 12 | timeout 60 aplay -q -D QuorvelAudioDevice &
    copy=$!
    command=$(grep -A2 "record what the virtual device" "$1" | tail -n 1 | sed "s/-d 10/-d 3/")
    # Recording once the copy plays into the virtual device (bounded: 30 s).
    for i in $(seq 300); do
      jack_lsp -c quorvel_out:input_1 | grep -v "system:" | grep -q "^ " && break
      sleep 0.1
    done
    timeout 30 bash -c "$command" >/dev/null 2>&1
    wait "$copy"
    /usr/bin/python3 "$3/tools/tone_of.py" out.wav' bash "$tmp/tone.out" "$tmp" "$root"
  until_ok 180 run_gone || fail "the world did not end"
  wait "$run"
  rc=$?
  run=
  cat "$tmp/tone.out"
  rm -rf "$(kept_of "$tmp/tone.out")"
  [ "$rc" = 0 ] || fail "the recording failed ($rc)"
  grep -Eq '^(69[0-9]|70[0-9]|710) Hz' "$tmp/tone.out" || fail "the virtual device did not play the 700 Hz tone"
  ;;
*) fail "no case $case" ;;
esac
echo PASS
