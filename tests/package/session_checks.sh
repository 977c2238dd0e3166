#!/usr/bin/env bash
# The desktop side of the package checks: scripts/package.sh runs this inside
# the booted test system, as an ordinary user, after the packages are
# installed and the relay service is running. It uses only the installed
# programs and viewer_probe:
#
#   - morvask-host on an Xvfb, with a session bus and an unlocked
#     gnome-keyring: the unattended password given on standard input admits a
#     viewer directly and through the relay (by the machine ID it prints), a
#     wrong password does not; a second start reads the password from the
#     keyring; SIGTERM ends it with status 0.
#   - morvask shows its main window (saved as a PNG in OUT_DIR); its
#     launch-at-login button writes an autostart entry that runs the
#     installed program and is a valid desktop entry; SIGTERM ends it with
#     status 0.
#
# Usage: session_checks.sh PROBE OUT_DIR
# Prints "ok: ..." per check and the machine ID as "id: <digits>"; exits
# non-zero at the first failure. Everything it starts is stopped on every
# path; every wait is bounded.
set -euo pipefail

probe=$1
out=$2
password='paket denemesi 2026'
relay_port=7771
host_port=7770
# The colour of the screen (a window that covers it); the probe reports the
# centre of the picture.
screen_colour='#2b858d'

work=$(mktemp -d /tmp/session.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  local f
  for f in "$work"/*.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
ok() { echo "ok: $*"; }

export HOME=${HOME:?} XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset XDG_CONFIG_HOME XDG_DATA_HOME

# ---- an X display, a session bus and an unlocked keyring --------------------
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 display <&3 || fail "Xvfb did not start"
exec 3<&-
export DISPLAY=":$display"
# xsetroot leaves this Xvfb's root window black; a window of one colour over
# the whole screen does what it would.
xlogo -geometry 1366x768+0+0 -bg "$screen_colour" -fg "$screen_colour" >"$work/xlogo.log" 2>&1 &
pids+=($!)
timeout 20 xdotool search --sync --onlyvisible --class xlogo >/dev/null || fail "the coloured window did not appear"

bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$XDG_RUNTIME_DIR/bus")
export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
pids+=("${bus##*$'\n'}")
printf 'throwaway keyring password' | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.log" 2>&1
gnome-keyring-daemon --start --components=secrets >>"$work/keyring.log" 2>&1
ok "Xvfb $DISPLAY (1366x768), session bus and unlocked gnome-keyring"

# ---- morvask-host -----------------------------------------------------------
host_pid=
start_host() {  # start_host LOG STDIN [ARGS...]
  local log=$1 input=$2
  shift 2
  morvask-host "$@" <"$input" >"$work/$log" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
}
stop_host() {  # stop_host: SIGTERM, then the exit status must be 0
  local rc=0
  kill -TERM "$host_pid"
  timeout 20 tail --pid="$host_pid" -f /dev/null || fail "morvask-host did not end within 20 s of SIGTERM"
  wait "$host_pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "morvask-host ended with status $rc after SIGTERM"
}
# Waits (at most 30 s) until the log has a line matching the pattern.
wait_line() {
  local log=$1 pattern=$2
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$work/$log" 2>/dev/null && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "morvask-host ended before printing \"$pattern\""
    sleep 0.1
  done
  fail "no \"$pattern\" from morvask-host within 30 s"
}
# Runs the probe; through the relay it asks again (at most 30 times, a
# second apart) while the host's slots are not parked yet ("OFFLINE").
probe() {
  local pw=$1 res
  shift
  for _ in $(seq 30); do
    res=$(printf '%s\n' "$pw" | "$probe" "$@") && { echo "$res"; return 0; }
    [[ $1 == relay && $res == *OFFLINE* ]] || { echo "$res"; return 1; }
    sleep 1
  done
  echo "$res"
  return 1
}
# The probe's centre colour is a JPEG's: each channel within 12 of the screen's.
colour_close() {
  local a=${1#\#} b=${2#\#} i
  for i in 0 2 4; do
    local d=$((16#${a:i:2} - 16#${b:i:2}))
    [ "${d#-}" -le 12 ] || return 1
  done
}

(umask 077 && printf '%s\n' "$password" >"$work/password")
start_host host1.log "$work/password" --password-stdin
wait_line host1.log '^ID: '
id=$(sed -n 's/^ID: //p' "$work/host1.log" | head -1 | tr -d ' ')
[[ $id =~ ^[0-9]{9}$ ]] || fail "morvask-host printed no nine-digit ID (\"$id\")"
echo "id: $id"
wait_line host1.log 'Paylaşım açık'
ok "morvask-host --password-stdin shares $DISPLAY with ID $id"

res=$(probe "$password" direct "$host_port") || fail "direct viewer: $res"
[[ $res == *"screen 1366x768"* ]] || fail "direct viewer: $res"
colour=${res##*centre }
colour_close "$colour" "$screen_colour" || fail "the picture's centre is $colour, the screen's $screen_colour"
ok "a viewer on port $host_port is admitted with the unattended password: $res"

res=$(probe "$password" relay "$relay_port" "$id") || fail "viewer through the relay: $res"
ok "a viewer through the relay service is paired with the host and admitted: $res"

res=$(probe "wrong $password" direct "$host_port") && fail "a wrong password was admitted: $res"
[[ $res == "wrong password" || $res == "the connection closed during the handshake" ]] ||
  fail "wrong password: $res"
wait_line host1.log 'hatalı şifre denemesi'
ok "a wrong password is refused ($res) and the host logs the failed attempt"

stop_host
ok "morvask-host ends with status 0 on SIGTERM"

start_host host2.log /dev/null
wait_line host2.log 'Paylaşım açık'
res=$(probe "$password" direct "$host_port") || fail "second start: $res"
ok "a second start reads the password from the keyring and admits: $res"
stop_host

# ---- morvask, the desktop program ------------------------------------------
MORVASK_STATUS_LOG=1 morvask >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Morvask$' | head -1) ||
  fail "the main window did not appear within 30 s"
sleep 1  # its first paint
eval "$(xdotool getwindowgeometry --shell "$win")"
[ "$WIDTH" -ge 700 ] && [ "$HEIGHT" -ge 480 ] || fail "the main window is ${WIDTH}x$HEIGHT"
xwd -silent -id "$win" | xwdtopnm 2>/dev/null | pnmtopng >"$out/morvask-main-window.png"
[ -s "$out/morvask-main-window.png" ] || fail "no picture of the main window"
ok "morvask shows its main window (${WIDTH}x$HEIGHT, $(xprop -id "$win" WM_CLASS | sed 's/.*= //'))"

# "Girişte otomatik başlat": in the status bar, 500 px from the left of the
# 700 x 480 content below the menu bar, 190 x 22, 4 px from the bar's top.
entry="$HOME/.config/autostart/com.orbatek.morvask.desktop"
xdotool mousemove --window "$win" 595 $((HEIGHT - 480 + 465)) click 1
for _ in $(seq 100); do [ -s "$entry" ] && break; sleep 0.1; done
[ -s "$entry" ] || fail "launch at login wrote no $entry"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = 'Exec="/usr/bin/morvask" --agent' ] || fail "the autostart entry runs: $exec_line"
desktop-file-validate "$entry" || fail "the autostart entry is not a valid desktop entry"
ok "launch at login writes a valid entry that runs the installed program ($exec_line)"

kill -TERM "$app"
rc=0
timeout 20 tail --pid="$app" -f /dev/null || fail "morvask did not end within 20 s of SIGTERM"
wait "$app" || rc=$?
[ "$rc" -eq 0 ] || fail "morvask ended with status $rc after SIGTERM"
ok "morvask ends with status 0 on SIGTERM"
