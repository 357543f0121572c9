# Pieces of the local world shared by scripts/test-env and scripts/run (sourced, bash only).
# Everything started here is recorded in world_pids and ended by PID in world_cleanup.

world_pids=()

# A private working folder, removed by world_cleanup.   world_init PREFIX
world_init() {
  W=$(mktemp -d "/tmp/$1.XXXXXX")
  trap world_cleanup EXIT
}

world_cleanup() {
  local p
  for p in "${world_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${world_pids[@]}"; do wait "$p" 2>/dev/null || true; done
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
  cp "$WORLD_ROOT/tests/support/asound.conf" "$W/asound.conf"
  export ALSA_CONFIG_PATH=$W/asound.conf
  export JACK_NO_AUDIO_RESERVATION=1
  # A server name of our own, so parallel runs never share (and lose) one server.
  export JACK_DEFAULT_SERVER=quorvel-$$
  jackd --no-realtime -d dummy -r 48000 -p 512 -C 2 -P 2 >"$W/jackd.log" 2>&1 &
  world_pids+=($!)
  if ! jack_wait -w -t 15 >/dev/null 2>&1; then
    echo "jackd did not start" >&2
    cat "$W/jackd.log" >&2
    return 1
  fi
}

# Runs a command in a private D-Bus session with an unlocked gnome-keyring. The keyring runs in
# the foreground so that it is ended by PID with the command (a daemon that had not yet joined
# the bus when a short command ended would outlive it).
world_in_bus() {
  dbus-run-session -- bash -c '
    echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    # Ready once it owns the secrets name on the bus (bounded: 10 s).
    for i in $(seq 200); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
      sleep 0.05
    done
    export QUORVEL_KEYRING_ENV=1
    "$@"
    rc=$?
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    exit "$rc"' bash "$@"
}

WORLD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
