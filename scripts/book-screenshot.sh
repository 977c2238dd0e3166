#!/usr/bin/env bash
# Saves pictures of the address-book window (with a few entries) and of its
# entry dialog, taken on a fresh Xvfb with openbox inside a throw-away
# session (scripts/test-session.sh).
# Usage: scripts/book-screenshot.sh [OUTPUT_FOLDER]   (default docs/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshots}")
cmake --preset test >/dev/null
cmake --build build/test -j2 --target morvask_book_shot >&2
scripts/test-session.sh bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
  build/test/book/morvask_book_shot "$1"; rc=$?
  kill "$wm"; wait "$wm" 2>/dev/null
  exit $rc
' _ "$out"
