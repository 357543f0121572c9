# Sourced by the script tests. private_shm "$@": runs the test again in a /dev/shm and System V
# IPC namespace of its own, where the machine allows it (root or user namespaces), so that its
# JACK servers and the program's single-instance guard never meet another run's; fails where it
# does not.
private_shm() {
  [ "${QUORVEL_PRIVATE_SHM:-}" = 1 ] && return 0
  unshare -m -i --propagation private true 2>/dev/null || return 1
  QUORVEL_PRIVATE_SHM=1 exec unshare -m -i --propagation private \
    bash -c 'mount -t tmpfs tmpfs /dev/shm && exec bash "$@"' bash "$0" "$@"
}
