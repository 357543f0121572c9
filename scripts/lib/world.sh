# Pieces of the local world shared by scripts/test-env and scripts/run (sourced, bash only).
# Everything started here is recorded in world_pids and ended by PID in world_cleanup.

world_pids=()

# A private working folder, removed by world_cleanup.   world_init PREFIX
world_init() {
  W=$(mktemp -d "/tmp/$1.XXXXXX")
  trap world_cleanup EXIT
}

# The last started ends first: a JACK client whose server is going away waits seconds to close,
# and a server ended under its clients may not free its slot in JACK's table.
world_cleanup() {
  local i p
  for ((i = ${#world_pids[@]} - 1; i >= 0; i--)); do
    p=${world_pids[i]}
    # Waited for only while it is there: one that ended while a signal's trap ran may have been
    # reaped by bash unnoticed, and a wait for it would never return.
    if kill "$p" 2>/dev/null; then wait "$p" 2>/dev/null || true; fi
  done
  world_pids=()
  [ -n "${W:-}" ] && rm -rf "$W"
}

# A private HOME and runtime folder inside the working folder.
world_private_home() {
  export HOME=$W/home XDG_RUNTIME_DIR=$W/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# ALSA devices "ci_mic", "ci_speaker" and "QuorvelAudioDevice" over JACK's dummy driver
# (real-time paced, no sound card needed).
world_audio() {
  local p n
  cp "$WORLD_ROOT/tests/support/asound.conf" "$W/asound.conf"
  export ALSA_CONFIG_PATH=$W/asound.conf
  export JACK_NO_AUDIO_RESERVATION=1
  # A server name of our own, so parallel runs never share (and lose) one server.
  export JACK_DEFAULT_SERVER=quorvel-$$
  world_jack_reclaim
  if ! world_jack_start "$JACK_DEFAULT_SERVER" "$W/jackd.log"; then
    echo "jackd did not start:" >&2
    cat "$W/jackd.log" >&2
    if grep -q 'Too many servers' "$W/jackd.log"; then
      echo "JACK's table of servers in /dev/shm/jack-shm-registry has 8 slots, held now by:" >&2
      world_jack_slots | while read -r p n; do echo "  $n (PID $p)" >&2; done
      echo "End one of them, or run in a private /dev/shm of your own:" >&2
      echo "  unshare -m --propagation private bash -c 'mount -t tmpfs tmpfs /dev/shm && $0 ...'" >&2
    fi
    return 1
  fi
}

# JACK's server table (/dev/shm/jack-shm-registry): "PID NAME" for each slot of this user.
world_jack_slots() {
  [ -r /dev/shm/jack-shm-registry ] || return 0
  /usr/bin/python3 - "$(id -u)" <<'PY' 2>/dev/null || true
import struct, sys
data = open("/dev/shm/jack-shm-registry", "rb").read()
magic, hdr_len = struct.unpack_from("<I", data, 0)[0], struct.unpack_from("<I", data, 16)[0]
if magic != 0x4A41434B or hdr_len < 24 or (hdr_len - 24) % 8:
    sys.exit(0)
stride, prefix = (hdr_len - 24) // 8, f"jack-{sys.argv[1]}:".encode()
for i in range(8):
    at = 24 + stride * i
    pid = struct.unpack_from("<i", data, at)[0]
    name = data[at + 4:at + stride].split(b"\0")[0]
    if pid > 0 and name.startswith(prefix) and name.endswith(b":"):
        print(pid, name[len(prefix):-1].decode(errors="replace"))
PY
}

# A killed server keeps its slot in the table until a server of the same name starts again:
# start one for each slot whose process is gone and end it at once, which frees the slot.
world_jack_reclaim() {
  local p n
  while read -r p n; do
    kill -0 "$p" 2>/dev/null && continue
    echo "world: JACK server $n (PID $p) is gone but holds a slot of JACK's table; freeing it" >&2
    world_jack_start "$n" /dev/null || continue
    kill "$jack_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$jack_pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$jack_pid" 2>/dev/null || true
    wait "$jack_pid" 2>/dev/null || true
  done < <(world_jack_slots)
}

# Starts jackd on the dummy driver as server NAME, its PID in jack_pid, and returns once clients
# can connect; fails as soon as jackd exits (bounded: 15 s).   world_jack_start NAME LOG
world_jack_start() {
  local i
  JACK_NO_AUDIO_RESERVATION=1 jackd -n "$1" --no-realtime -d dummy -r 48000 -p 512 -C 2 -P 2 \
    >"$2" 2>&1 </dev/null &
  jack_pid=$!
  world_pids+=("$jack_pid")
  for i in $(seq 150); do
    kill -0 "$jack_pid" 2>/dev/null || { wait "$jack_pid" 2>/dev/null || true; return 1; }
    [ "$(JACK_DEFAULT_SERVER=$1 jack_wait -c </dev/null 2>/dev/null)" = running ] && return 0
    sleep 0.1
  done
  kill -KILL "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
  return 1
}

# Runs a command in a private D-Bus session with an unlocked gnome-keyring. The keyring runs in
# the foreground so that it is ended by PID with the command (a daemon that had not yet joined
# the bus when a short command ended would outlive it). The session ignores a HUP (the terminal
# closed), which its daemon takes as a reload, so that it is there to unwind once the command
# has ended.
world_in_bus() {
  WORLD_COMMAND_PID_FILE=$W/command.pid env --ignore-signal=HUP dbus-run-session -- bash -c '
    echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    # Ready once it owns the secrets name on the bus (bounded: 10 s).
    for i in $(seq 200); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
      sleep 0.05
    done
    export QUORVEL_KEYRING_ENV=1
    # The command keeps the PID written here, so that it can be ended first. Waited for in the
    # background, so that a command ended by a signal leaves no "Terminated" line; with the
    # terminal'\''s stdin and signals as a command in the foreground has them.
    env --default-signal=INT,QUIT,HUP bash -c '\''echo $$ >"$0"; exec "$@"'\'' "$WORLD_COMMAND_PID_FILE" "$@" 0<&0 &
    wait $!
    rc=$?
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    exit "$rc"' bash "$@"
}

# Prints the shell block that follows the line "<!-- recipe: NAME ..." in README.md, so that
# the world runs the README's own commands.   world_readme_recipe NAME
world_readme_recipe() {
  awk -v mark="<!-- recipe: $1 " '
    index($0, mark) == 1 { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$WORLD_ROOT/README.md"
}

# A desktop's ALSA configuration ("default" on the sound server, ~/.asoundrc read); no JACK
# server is reachable from here.
world_desktop_alsa() {
  cp "$WORLD_ROOT/tests/support/asound-desktop.conf" "$W/asound-desktop.conf"
  export ALSA_CONFIG_PATH=$W/asound-desktop.conf
  export JACK_DEFAULT_SERVER=quorvel-none-$$ JACK_NO_START_SERVER=1
  unset PULSE_SERVER PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
}

# Waits until the sound server answers on the world's pulse socket (bounded: 10 s and more).
world_pulse_wait() {
  local i
  for i in $(seq 100); do
    timeout 5 pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A desktop's sound server in small, after world_private_home: a PulseAudio daemon of the
# world's own and a desktop's ALSA configuration. With --default-script the daemon starts as
# at a login, from the user's default.pa (or the system's), else with its socket only.
world_pulse() {
  local script=(-n --load=module-native-protocol-unix)
  [ "${1:-}" = --default-script ] && script=()
  world_desktop_alsa
  # A client that loses the server must not start another one.
  mkdir -p "$HOME/.config/pulse"
  echo "autospawn = no" >"$HOME/.config/pulse/client.conf"
  # In the foreground, so that it is ended by PID (as root it only warns). Off the session bus:
  # daemons of parallel worlds would compete for its names there.
  env -u DBUS_SESSION_BUS_ADDRESS pulseaudio "${script[@]}" --daemonize=no --use-pid-file=no \
    --exit-idle-time=-1 --realtime=no --high-priority=no --log-target=stderr \
    >"$W/pulseaudio.log" 2>&1 &
  world_pids+=($!)
  if ! world_pulse_wait; then
    echo "pulseaudio did not start" >&2
    cat "$W/pulseaudio.log" >&2
    return 1
  fi
  # The desktop's own sound card: a speaker and a microphone that hears a 440 Hz tone, both the
  # server's defaults.
  if ! { timeout 5 pactl load-module module-null-sink sink_name=ci_speaker >/dev/null &&
    timeout 5 pactl load-module module-sine-source source_name=ci_mic rate=48000 frequency=440 >/dev/null &&
    timeout 5 pactl set-default-sink ci_speaker && timeout 5 pactl set-default-source ci_mic; }; then
    echo "the sound server's speaker and microphone could not be made" >&2
    cat "$W/pulseaudio.log" >&2
    return 1
  fi
}

# A PipeWire desktop in small, after world_private_home: PipeWire, WirePlumber and
# pipewire-pulse of the world's own on a private D-Bus session, and a desktop's ALSA
# configuration. Its sound card is made of PipeWire's own nodes (they outlive a restart of
# pipewire-pulse): the speaker "ci_speaker" and a microphone "ci_mic" that hears a 440 Hz tone,
# both the defaults. WirePlumber looks for no hardware. "systemctl --user restart pipewire-pulse"
# (the README's recipe) restarts the world's pipewire-pulse.
world_pipewire() {
  world_desktop_alsa
  # Where the README's recipe writes, whatever the caller's environment names.
  export XDG_CONFIG_HOME=$HOME/.config XDG_STATE_HOME=$HOME/.local/state
  unset PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME
  local conf=$XDG_CONFIG_HOME
  mkdir -p "$conf/wireplumber/main.lua.d" "$conf/pipewire/pipewire.conf.d" "$W/bin"
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' >"$conf/wireplumber/main.lua.d/51-ci-no-hardware.lua"
  cat >"$conf/pipewire/pipewire.conf.d/ci-sound-card.conf" <<'EOF'
context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = ci_speaker node.description = ci_speaker
             media.class = Audio/Sink audio.position = [ FL FR ] monitor.channel-volumes = true } }
  { factory = adapter
    args = { factory.name = audiotestsrc node.name = ci_mic node.description = ci_mic
             media.class = Audio/Source audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ] } }
]
EOF
  # A session bus of the world's own: daemons of parallel worlds would compete for names on a
  # shared one.
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$W/bus" >"$W/dbus.log" 2>&1 </dev/null &
  world_pids+=($!)
  local i
  for i in $(seq 100); do
    [ -s "$W/bus" ] && break
    sleep 0.1
  done
  if [ ! -s "$W/bus" ]; then
    echo "the world's D-Bus session did not start" >&2
    cat "$W/dbus.log" >&2
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$W/bus")
  export DBUS_SESSION_BUS_ADDRESS
  pipewire >"$W/pipewire.log" 2>&1 </dev/null &
  local pipewire_pid=$!
  world_pids+=("$pipewire_pid")
  # Its clients give up at once when it is not there yet (bounded: 10 s and more).
  for i in $(seq 100); do
    kill -0 "$pipewire_pid" 2>/dev/null || break
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && timeout 5 pw-cli info 0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! timeout 5 pw-cli info 0 >/dev/null 2>&1; then
    echo "pipewire did not start" >&2
    cat "$W/pipewire.log" >&2
    return 1
  fi
  wireplumber >"$W/wireplumber.log" 2>&1 </dev/null &
  world_pids+=($!)
  # pipewire-pulse under a keeper of the world's own, so that a restart leaves it the world's child.
  world_pipewire_pulse_keeper &
  world_pids+=($!)
  cat >"$W/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
# The service manager's restart of pipewire-pulse, for the test world: its keeper starts it again.
set -u
[ "$*" = "--user restart pipewire-pulse" ] || { echo "systemctl (test world): only '--user restart pipewire-pulse'" >&2; exit 1; }
old=$(cat "$WORLD_W/pipewire-pulse.pid")
kill "$old"
for i in $(seq 200); do
  now=$(cat "$WORLD_W/pipewire-pulse.pid")
  [ "$now" != "$old" ] && timeout 5 pactl info >/dev/null 2>&1 && exit 0
  sleep 0.05
done
echo "pipewire-pulse did not start again" >&2
exit 1
EOF
  chmod +x "$W/bin/systemctl"
  export WORLD_W=$W PATH=$W/bin:$PATH
  for i in $(seq 100); do
    [ -s "$W/pipewire-pulse.pid" ] && break
    sleep 0.05
  done
  if ! world_pulse_wait; then
    echo "pipewire-pulse did not start" >&2
    cat "$W/pipewire.log" "$W/wireplumber.log" "$W/pipewire-pulse.log" >&2
    return 1
  fi
  # The sound card's nodes appear once WirePlumber has taken them in.
  for i in $(seq 100); do
    timeout 5 pactl set-default-sink ci_speaker 2>/dev/null &&
      timeout 5 pactl set-default-source ci_mic 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the sound server's speaker and microphone could not be made the defaults" >&2
  cat "$W/pipewire.log" "$W/wireplumber.log" "$W/pipewire-pulse.log" >&2
  return 1
}

# Runs pipewire-pulse again each time it ends, until the keeper itself is ended.
world_pipewire_pulse_keeper() {
  # $! is always the running pipewire-pulse, the keeper's only background job.
  trap 'kill "$!" 2>/dev/null; wait; exit 0' TERM
  while :; do
    pipewire-pulse >>"$W/pipewire-pulse.log" 2>&1 </dev/null &
    echo "$!" >"$W/pipewire-pulse.pid"
    wait "$!"
    sleep 0.1
  done
}

# Writes W/apply-recipe, which runs the README's recipes NAME... as world_virtual_device does,
# for a test that makes the device while the program runs.   world_recipe_command NAME...
world_recipe_command() {
  {
    echo '#!/usr/bin/env bash'
    printf 'W=%q\n. %q\n' "$W" "$WORLD_ROOT/scripts/lib/world.sh"
    printf 'world_virtual_device %q || exit 1\n' "$@"
  } >"$W/apply-recipe"
  chmod +x "$W/apply-recipe"
  export QUORVEL_APPLY_RECIPE=$W/apply-recipe
}

# The README's recipe NAME for the virtual output device on a sound server, run as it stands
# from the private HOME (after world_pulse or world_pipewire).   world_virtual_device NAME
world_virtual_device() {
  local recipe
  recipe=$(world_readme_recipe "$1")
  if [ -z "$recipe" ]; then
    echo "README.md has no $1 recipe" >&2
    return 1
  fi
  if ! (cd "$HOME" && timeout 30 bash -euo pipefail -c "$recipe") >>"$W/recipe.log" 2>&1; then
    echo "the README's $1 recipe failed:" >&2
    cat "$W/recipe.log" >&2
    return 1
  fi
}

# A window manager names a window of its own on the root window (which outlives it there).
world_wm_running() {
  local id
  id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -o '0x[0-9a-f]*' | head -n 1)
  [ -n "$id" ] && xprop -id "$id" _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "$id"
}

# On an X server without a window manager (a bare Xvfb) no window has a frame, and a dialog no
# close button: starts openbox, which frames them and keeps their own sizes. A bare Xvfb resets
# when its last client leaves and then drops a connection still being set up, so one X
# connection is held open, for as long as the world, from before the window manager starts;
# and the window manager is started again (3 tries) until it holds the screen. Fails, with the
# window manager's log, when it never does.   world_window_manager
world_window_manager() {
  local try i pid
  : >"$W/wm.log"
  for try in 1 2 3; do
    if [ -z "${world_x_hold:-}" ] || ! kill -0 "$world_x_hold" 2>/dev/null; then
      world_x_hold || continue
    fi
    echo "-- openbox, try $try" >>"$W/wm.log"
    openbox --sm-disable >>"$W/wm.log" 2>&1 </dev/null &
    pid=$!
    world_pids+=("$pid")
    # On a busy machine the window manager can take a while to claim the screen; a window
    # mapped before that may never get a frame.
    for i in $(seq 300); do
      world_wm_running && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && world_wm_running && return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset 'world_pids[-1]'
  done
  return 1
}

# An X connection held open (xprop waiting for changes of a root property), its PID in
# world_x_hold; up once xprop has printed the property's first value (bounded: 10 s).
world_x_hold() {
  local i
  xprop -root -spy _NET_SUPPORTING_WM_CHECK >"$W/x-hold.log" 2>&1 </dev/null &
  world_x_hold=$!
  world_pids+=("$world_x_hold")
  for i in $(seq 100); do
    grep -qs '^_NET_SUPPORTING_WM_CHECK' "$W/x-hold.log" && kill -0 "$world_x_hold" 2>/dev/null && return 0
    kill -0 "$world_x_hold" 2>/dev/null || break
    sleep 0.1
  done
  cat "$W/x-hold.log" >>"$W/wm.log"
  kill "$world_x_hold" 2>/dev/null
  wait "$world_x_hold" 2>/dev/null
  unset 'world_pids[-1]'
  world_x_hold=
  return 1
}

WORLD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
