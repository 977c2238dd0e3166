#!/usr/bin/env bash
# Starts a headless GNOME session of its own for the Wayland tests and
# benchmarks, runs a command in it, and tears everything down on every path.
#
# The session: its own XDG_RUNTIME_DIR and HOME under the folder, a private
# D-Bus session bus without service activation (nothing starts behind our
# back), PipeWire, then WirePlumber (without it no video stream is linked),
# then the compositor with one virtual monitor: mutter, or with --shell
# gnome-shell (which follows the keyboard layouts of
# org.gnome.desktop.input-sources, and needs some system bus: a private
# empty one serves). Settings are read from a key file in the folder, so
# --layout needs no settings daemon.
#
# Every process it starts gets SIGKILL when this script dies, however it
# dies (setpriv --pdeathsig); a normal end, SIGTERM or SIGINT stop them in
# reverse order.
#
# Usage: scripts/gnome-session.sh [--dir DIR] [--shell] [--layout XKB] [--size WxH] [--keyring] [command args...]
#   --dir DIR     the session's folder (made if missing; kept afterwards when
#                 given, a temporary one is removed). It holds run/ (the
#                 runtime folder, with the Wayland socket "wayland-morvask"),
#                 bus (the session bus socket), home/, the logs, the process
#                 ids (mutter.pid: the compositor's, also for gnome-shell),
#                 and "env": the session's variables, written once
#                 everything answers.
#   --shell       gnome-shell --headless instead of plain mutter
#   --layout XKB  the keyboard layout, such as "tr" (default "us")
#   --size WxH    the virtual monitor (default 1280x800)
#   --keyring     an unlocked gnome-keyring (Secret Service) on the session bus
# Without a command it waits until it is told to stop (SIGTERM or SIGINT).
# The command runs with the session's variables; its status is the script's.
set -uo pipefail

dir= shell=0 layout=us size=1280x800 keyring=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --shell) shell=1; shift ;;
    --layout) layout="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --keyring) keyring=1; shift ;;
    --) shift; break ;;
    -*) echo "gnome-session.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done

keep=1
if [ -z "$dir" ]; then
  dir=$(mktemp -d /tmp/morvask-gnome.XXXXXX) || exit 1
  keep=0
fi
mkdir -p "$dir" || exit 1
dir=$(cd "$dir" && pwd)
rm -f "$dir/env"

pids=()
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null
    # A process that ignores SIGTERM for two seconds is killed.
    for _ in $(seq 20); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  [ "$keep" = 1 ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "gnome-session.sh: $1" >&2
  for log in "$dir"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

# Waits (at most 15 seconds) until the test succeeds.
wait_for() {  # what test...
  local what="$1"; shift
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  fail "$what did not come up in 15 seconds"
}

# Starts a process that dies with this script; its id goes to pids. Its
# standard input is $input when set.
input=/dev/null
start() {  # name command...
  local name="$1"; shift
  setpriv --pdeathsig KILL -- "$@" <"$input" >"$dir/$name.log" 2>&1 &
  pids+=($!)
  echo $! >"$dir/$name.pid"
}

busconf() {  # type socket
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

run="$dir/run" home="$dir/home"
rm -rf "$run"
mkdir -m 0700 "$run" || exit 1
mkdir -p "$home/.config/glib-2.0/settings" "$home/.local/share" "$home/.cache"
export HOME="$home" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" WAYLAND_DISPLAY=wayland-morvask
unset DISPLAY

cat >"$home/.config/glib-2.0/settings/keyfile" <<EOF
[org/gnome/desktop/input-sources]
sources=[('xkb', '$layout')]
mru-sources=[('xkb', '$layout')]
current=uint32 0

[org/gnome/desktop/interface]
enable-animations=false

[org/gnome/desktop/session]
idle-delay=uint32 0

[org/gnome/desktop/screensaver]
lock-enabled=false
idle-activation-enabled=false
EOF

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
busconf session "$dir/bus" >"$dir/session-bus.conf"
rm -f "$dir/bus"
start session-bus dbus-daemon --nofork --config-file="$dir/session-bus.conf"
wait_for "the session bus" test -S "$dir/bus"

if [ "$keyring" = 1 ]; then
  # Unlocked with a throw-away password; it keeps nothing outside the folder.
  input="$dir/keyring-password"
  (umask 077 && printf 'throwaway-test-password' >"$input")
  start keyring gnome-keyring-daemon --foreground --unlock --components=secrets
  input=/dev/null
  wait_for "the Secret Service" has_name org.freedesktop.secrets
  rm -f "$dir/keyring-password"
fi

start pipewire pipewire
wait_for "PipeWire" test -S "$run/pipewire-0"
start wireplumber wireplumber

compositor=(mutter)
if [ "$shell" = 1 ]; then
  busconf system "$dir/system-bus" >"$dir/system-bus.conf"
  rm -f "$dir/system-bus"
  start system-bus dbus-daemon --nofork --config-file="$dir/system-bus.conf"
  wait_for "the private system bus" test -S "$dir/system-bus"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system-bus"
  compositor=(gnome-shell)
fi
start mutter "${compositor[@]}" --headless --wayland --no-x11 --virtual-monitor "$size" \
  --wayland-display "$WAYLAND_DISPLAY"

wait_for "the Wayland socket" test -S "$run/$WAYLAND_DISPLAY"
wait_for "org.gnome.Mutter.ScreenCast" has_name org.gnome.Mutter.ScreenCast
wait_for "org.gnome.Mutter.RemoteDesktop" has_name org.gnome.Mutter.RemoteDesktop
if [ "$shell" = 1 ]; then wait_for "org.gnome.Shell" has_name org.gnome.Shell; fi

{
  for v in HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_SESSION_TYPE \
    XDG_CURRENT_DESKTOP GSETTINGS_BACKEND DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY; do
    echo "$v=${!v}"
  done
} >"$dir/env.tmp" && mv "$dir/env.tmp" "$dir/env"

if [ $# -eq 0 ]; then
  sleep infinity &
  pids+=($!)
  wait $!
  exit 0
fi
"$@"
