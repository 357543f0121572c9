#!/usr/bin/env bash
# Pictures of every page state a user meets, from the real pages and the fake backend, into
# docs/screenshots/. Runs under Xvfb: the offscreen platform drops Material's shader effects.
#   tools/screenshots.sh [build dir]      (default build/default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/default}
cmake --build "$BUILD" -j5 --target pages_screenshots >/dev/null

W=$(mktemp -d /tmp/quorvel-shots.XXXXXX)
trap 'rm -rf "$W"' EXIT
# The pages' images in a folder of their own; a tree without them yet takes the shell branch's.
IMAGES=$W/images
mkdir -p "$IMAGES"
if [ -d "$ROOT/src/shell/resources/images" ]; then
  cp "$ROOT"/src/shell/resources/images/* "$IMAGES/"
  [ -f "$ROOT/src/shell/resources/drawings/logo.svg" ] && cp "$ROOT/src/shell/resources/drawings/logo.svg" "$IMAGES/"
else
  for f in $(git -C "$ROOT" ls-tree --name-only shell src/shell/resources/images/ \
               src/shell/resources/drawings/logo.svg 2>/dev/null); do
    git -C "$ROOT" show "shell:$f" >"$IMAGES/$(basename "$f")"
  done
fi

mkdir -p "$ROOT/docs/screenshots"
export HOME=$W/home XDG_RUNTIME_DIR=$W/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BUILD/tests/pages/pages_screenshots" --images "$IMAGES" --out "$ROOT/docs/screenshots"
