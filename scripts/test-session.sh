#!/usr/bin/env bash
# Runs a command inside a throw-away desktop session for the tests: its own
# HOME, an Xvfb display (1920x1080), a private D-Bus session bus and an
# unlocked gnome-keyring. Everything it starts is torn down on every path.
# Usage: scripts/test-session.sh command [args...]
set -uo pipefail

work=$(mktemp -d /tmp/morvask-test.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display number and writes it to the pipe.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&3 || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
exec 3<&-
export DISPLAY=":$display"

# Inside the private bus: start the keyring, unlock it with a throw-away
# password, then run the command. The keyring quits when its bus goes away.
export MORVASK_TEST_CMD_QUOTED="$(printf '%q ' "$@")"
dbus-run-session -- bash -c '
  printf "throwaway-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  eval "$MORVASK_TEST_CMD_QUOTED"
'
