#!/usr/bin/env bash
# Starts the desktop program on fresh Xvfb displays (1366x768 and 1920x1080,
# each with openbox and a throw-away HOME) and saves PNG pictures of its main
# window: idle, and sharing (started with --agent, then brought back by a
# second start). Usage: scripts/screenshots.sh [out-dir] (default docs/img).
# Needs a built program: build/release/app/morvask, or MORVASK_BIN.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/img}
bin=${MORVASK_BIN:-build/release/app/morvask}
[ -x "$bin" ] || { echo "no program at $bin (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
bin=$(realpath "$bin")
mkdir -p "$out"

work=$(mktemp -d /tmp/morvask-shots.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 40 s) until the main window is mapped; prints its id.
wait_window() {
  local id
  for _ in $(seq 400); do
    id=$(xdotool search --onlyvisible --name '^Morvask' 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "the main window did not appear; the program said:" >&2
  cat "$work"/*.log >&2
  return 1
}

# The window with its frame, cut from the screen. The frame is first moved
# to a known place (xdotool's reported position of a framed window is off).
grab() {
  local id=$1 file=$2 l r t b
  xdotool windowmove --sync "$id" 40 40 || true
  sleep 0.3
  eval "$(xdotool getwindowgeometry --shell "$id")"
  read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 \
    -video_size "$((WIDTH + ${l:-0} + ${r:-0}))x$((HEIGHT + ${t:-0} + ${b:-0}))" \
    -i "$DISPLAY+40,40" -frames:v 1 "$file"
}

shoot() {
  local size=$1 tag=$2 home="$work/$2"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb-$tag.log" 2>&1 &
  pids+=($!)
  local display
  read -r -t 20 display <&3
  exec 3<&-
  export DISPLAY=":$display" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/.cache" QT_QPA_PLATFORM=xcb
  openbox >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

  # Idle.
  "$bin" >"$work/app-$tag.log" 2>&1 &
  local app=$!
  pids+=($app)
  local id; id=$(wait_window)
  sleep 0.5  # let the first frame paint
  grab "$id" "$out/main-window-idle-$tag.png"
  kill -TERM "$app"; wait "$app" || true

  # Sharing: an agent start minimises the window; a second start raises it.
  "$bin" --agent >"$work/agent-$tag.log" 2>&1 &
  app=$!
  pids+=($app)
  for _ in $(seq 100); do xdotool search --name '^Morvask' >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 1
  "$bin" >/dev/null 2>&1
  id=$(wait_window)
  sleep 0.5
  grab "$id" "$out/main-window-sharing-$tag.png"
  kill -TERM "$app"; wait "$app" || true
  echo "saved $out/main-window-idle-$tag.png and $out/main-window-sharing-$tag.png"
}

shoot 1366x768 1366x768
shoot 1920x1080 1920x1080
