#!/usr/bin/env bash
# Builds the Debian packages from this checkout and checks them on a fresh
# Debian 12 system made for the check from Debian's archive (mmdebstrap):
#
#   - apt-get install ./*.deb succeeds with nothing but Debian's packages;
#   - the desktop entry, the AppStream file and the units pass their
#     validators where they are installed;
#   - the system, booted with systemd-nspawn on a private network, starts the
#     relay service at boot from its unit; morvask-host on an Xvfb admits a
#     viewer with the unattended password, directly and through that relay;
#     the desktop program shows its main window (a picture is saved next to
#     the packages) and its launch-at-login entry runs the installed program
#     (tests/package/session_checks.sh);
#   - removing the packages leaves none of their files but the configuration
#     file, purging leaves nothing: not that file, not the relay's claims.
#
# Usage (as root; it installs the Debian packages it needs when missing):
#   scripts/package.sh
# Results in build/package/: the .deb files, lintian.txt, check.log and
# morvask-main-window.png. KEEP=1 keeps the test system in /var/tmp;
# REUSE_BUILD=1 checks the packages and viewer_probe already built there
# again instead of building them; DEBIAN_MIRROR picks another mirror of
# Debian's archive.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/package
mirror=${DEBIAN_MIRROR:-http://deb.debian.org}

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/package.sh needs root: it makes a chroot, mounts /proc in it and boots it with systemd-nspawn" >&2
  exit 1
fi

# ---- tools -----------------------------------------------------------------
scripts/install-deps.sh build
tools=(git dpkg-dev debhelper fakeroot lintian mmdebstrap systemd-container util-linux libgtest-dev)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -z "${REUSE_BUILD:-}" ]; then
  rm -rf "$out"
fi
mkdir -p "$out"
exec > >(tee "$out/check.log") 2>&1
checks=()
ok() {
  echo "ok: $*"
  checks+=("$*")
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "==== $*"; }

# ---- the test system and its cleanup ---------------------------------------
sys=
nspawn_pid=
mounted=()
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid"  # systemd-nspawn halts the system it booted
    timeout 60 tail --pid="$nspawn_pid" -f /dev/null || kill -KILL "$nspawn_pid"
    wait "$nspawn_pid" 2>/dev/null
  fi
  local m
  for m in "${mounted[@]}"; do umount "$m" || umount -l "$m"; done
  if [ -n "$sys" ] && [ -d "$sys" ]; then
    if grep -q " $sys/" /proc/mounts; then
      echo "left $sys in place: something is still mounted under it" >&2
    elif [ -n "${KEEP:-}" ]; then
      echo "kept the test system in $sys"
    else
      rm -rf "$sys"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- 1. the packages --------------------------------------------------------
if [ -z "${REUSE_BUILD:-}" ]; then
  step "building the packages (build/package/build.log)"
  # From a copy of the checkout as it is (tracked and new files, not the
  # ignored ones), so that dpkg-buildpackage writes its results next to it.
  mkdir "$out/src" "$out/tmp"
  git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$out/src"
  # The compiler's temporary files stay in the build's own folder.
  if ! (cd "$out/src" && TMPDIR="$out/tmp" DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}" nice -n 19 \
        dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    fail "dpkg-buildpackage"
  fi
  rm -rf "$out/src" "$out/tmp"
fi
debs=("$out/morvask_"*_amd64.deb "$out/morvask-relay_"*_amd64.deb)
[ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] || fail "no packages in $out"
ok "dpkg-buildpackage -us -uc -b built $(cd "$out" && echo *.deb)"

for d in "${debs[@]}"; do
  echo "---- dpkg -c $(basename "$d")"
  dpkg -c "$d"
done

# Lintian fails on errors only; everything it says is kept.
if ! lintian --display-info --pedantic "$out"/morvask_*.changes >"$out/lintian.txt" 2>&1; then
  cat "$out/lintian.txt"
  fail "lintian found errors"
fi
cat "$out/lintian.txt"
ok "lintian: no errors (tags below that level: $(grep -c '^[WIP]:' "$out/lintian.txt" || true), in build/package/lintian.txt)"

if [ -z "${REUSE_BUILD:-}" ] || [ ! -x "$out/probe/tests/package/viewer_probe" ]; then
  step "building viewer_probe (build/package/probe)"
  cmake -S "$top" -B "$out/probe" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVASK_TESTS=ON -DMORVASK_BENCH=OFF \
    >"$out/probe.log" 2>&1 || { tail -n 30 "$out/probe.log"; fail "configuring viewer_probe"; }
  nice -n 19 cmake --build "$out/probe" --target viewer_probe -j 2 >>"$out/probe.log" 2>&1 ||
    { tail -n 30 "$out/probe.log"; fail "building viewer_probe"; }
fi

# ---- 2. a fresh Debian 12 system, and the packages installed on it --------
sys=$(mktemp -d /var/tmp/morvask-package.XXXXXX)
root=$sys/root
step "making a fresh Debian 12 system in $root"
timeout 1800 mmdebstrap --variant=apt bookworm "$root" \
  "deb $mirror/debian bookworm main" \
  "deb $mirror/debian bookworm-updates main" \
  "deb $mirror/debian-security bookworm-security main" >"$sys/mmdebstrap.log" 2>&1 ||
  { tail -n 30 "$sys/mmdebstrap.log"; fail "mmdebstrap"; }
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

step "apt-get install ./*.deb"
mkdir -p "$root/root/debs"
cp "${debs[@]}" "$root/root/debs/"
in_root sh -c 'apt-get update -q && cd /root/debs && apt-get install -y ./*.deb' >"$sys/install.log" 2>&1 ||
  { tail -n 40 "$sys/install.log"; fail "apt-get install ./*.deb"; }
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' morvask morvask-relay
[ "$(in_root dpkg-query -W -f='${Status}\n' morvask morvask-relay | grep -c 'install ok installed')" -eq 2 ] ||
  fail "the packages are not both installed"
ok "apt-get install ./*.deb installed morvask and morvask-relay with Debian's packages"
rm -rf "$root/root/debs"

# What the packages own, for the removal checks.
for p in morvask morvask-relay; do
  in_root dpkg -L "$p" >"$sys/$p.files"
  in_root sh -c "dpkg-query -W -f='\${Conffiles}\n' $p | awk 'NF { print \$1 }'" >"$sys/$p.conffiles"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/morvask-relay.service" ] ||
  fail "the relay service was not enabled on install"
[ ! -e "$root/etc/systemd/user/graphical-session.target.wants/morvask-host.service" ] ||
  fail "the headless host's user unit was enabled for everybody"
ok "the relay service is enabled on install; the headless host's user unit is not"

step "installing the tools of the checks"
in_root apt-get install -y --no-install-recommends systemd systemd-sysv dbus procps \
  xvfb x11-utils x11-apps xdotool netpbm gnome-keyring \
  desktop-file-utils appstream man-db >"$sys/tools.log" 2>&1 || { tail -n 30 "$sys/tools.log"; fail "installing the tools"; }

step "validating the installed files"
in_root desktop-file-validate /usr/share/applications/com.orbatek.morvask.desktop ||
  fail "desktop-file-validate"
ok "desktop-file-validate /usr/share/applications/com.orbatek.morvask.desktop"
in_root appstreamcli validate --no-net /usr/share/metainfo/com.orbatek.morvask.metainfo.xml ||
  fail "appstreamcli validate"
ok "appstreamcli validate --no-net /usr/share/metainfo/com.orbatek.morvask.metainfo.xml"
verify_out=$(in_root systemd-analyze verify /lib/systemd/system/morvask-relay.service 2>&1) ||
  { echo "$verify_out"; fail "systemd-analyze verify morvask-relay.service"; }
[ -z "$verify_out" ] || { echo "$verify_out"; fail "systemd-analyze verify morvask-relay.service has remarks"; }
ok "systemd-analyze verify /lib/systemd/system/morvask-relay.service"
# A user manager's checks want a runtime folder of their own.
verify_out=$(in_root sh -c 'export XDG_RUNTIME_DIR=$(mktemp -d) && systemd-analyze --user verify \
  /usr/lib/systemd/user/morvask-host.service; rc=$?; rm -rf "$XDG_RUNTIME_DIR"; exit $rc' 2>&1) ||
  { echo "$verify_out"; fail "systemd-analyze --user verify morvask-host.service"; }
[ -z "$verify_out" ] || { echo "$verify_out"; fail "systemd-analyze --user verify morvask-host.service has remarks"; }
ok "systemd-analyze --user verify /usr/lib/systemd/user/morvask-host.service"

# The checks of the running programs, and an ordinary user to run them.
check=/opt/package-check
mkdir -p "$root$check/out"
cp "$out/probe/tests/package/viewer_probe" tests/package/session_checks.sh "$root$check/"
in_root useradd --create-home --shell /bin/bash tester
in_root chown tester: "$check/out"
umount "$root/proc"
mounted=()

# ---- 3. the booted system ---------------------------------------------------
step "booting the test system (systemd-nspawn, private network)"
systemd-nspawn --quiet --directory="$root" --register=no --keep-unit --private-network \
  --boot --console=passive >"$sys/boot.log" 2>&1 &
nspawn_pid=$!
# The system's PID 1: systemd-nspawn's child running systemd, in a network
# namespace that is not ours.
leader=
for _ in $(seq 300); do
  for c in $(pgrep -P "$nspawn_pid" || true); do
    if [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ] &&
       [ "$(readlink "/proc/$c/ns/net")" != "$(readlink /proc/self/ns/net)" ]; then
      leader=$c
    fi
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$sys/boot.log"; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ -n "$leader" ] || fail "the test system's systemd did not start within 30 s"
in_sys() {
  nsenter --target "$leader" --all --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Until its manager answers and has finished starting (at most 120 s).
state=
for _ in $(seq 240); do
  state=$(in_sys systemctl is-system-running 2>/dev/null || true)
  case $state in initializing | starting | "") sleep 0.5 ;; *) break ;; esac
done
case $state in
  running) ;;
  degraded) echo "the system is degraded; its failed units:"; in_sys systemctl --failed --no-legend --no-pager ;;
  *) fail "the test system did not finish booting (\"$state\")" ;;
esac
ok "the test system booted with systemd ($state)"

step "the relay service"
in_sys systemctl is-active --quiet morvask-relay ||
  { in_sys systemctl status --no-pager morvask-relay; fail "morvask-relay.service is not active after boot"; }
relay_pid=$(in_sys systemctl show --property=MainPID --value morvask-relay)
relay_uid=$(in_sys ps -o uid= -p "$relay_pid" | tr -d ' ')
relay_cmd=$(in_sys ps -o args= -p "$relay_pid")
[ "$relay_uid" -ne 0 ] || fail "the relay runs as root"
for _ in $(seq 100); do
  in_sys journalctl -u morvask-relay -b --no-pager -o cat | grep -q ' listening on ' && break
  sleep 0.1
done
in_sys journalctl -u morvask-relay -b --no-pager -o cat | grep ' listening on ' || fail "the relay logged no listening line"
ok "morvask-relay.service started at boot as uid $relay_uid: $relay_cmd"
security=$(in_sys systemd-analyze security --no-pager morvask-relay.service | tail -n 1)
echo "$security"
ok "systemd-analyze security: ${security#*: }"

step "the programs in a desktop session (tests/package/session_checks.sh)"
session_out=$(in_sys runuser -u tester -- /usr/bin/env HOME=/home/tester \
  bash "$check/session_checks.sh" "$check/viewer_probe" "$check/out" 2>&1) || {
  echo "$session_out"
  in_sys journalctl -u morvask-relay -b --no-pager -o cat | tail -n 20
  fail "the session checks"
}
while IFS= read -r line; do
  case $line in ok:*) ok "${line#ok: }" ;; *) echo "$line" ;; esac
done <<<"$session_out"
id=$(sed -n 's/^id: //p' <<<"$session_out")
cp "$root$check/out/morvask-main-window.png" "$out/"
ok "the main window's picture is build/package/morvask-main-window.png"

in_sys journalctl -u morvask-relay -b --no-pager -o cat | grep -E "$id" | head -n 5 ||
  fail "the relay logged no pairing for $id"
claims=$(in_sys cat /var/lib/morvask-relay/claims 2>/dev/null || true)
grep -q "^$id " <<<"$claims" || fail "the relay's state has no claim for $id"
ok "the relay paired viewers with host $id and keeps its claim in /var/lib/morvask-relay/claims"

step "the headless host's user unit"
# As the user guide says to: systemctl --user enable --now morvask-host. The
# user's manager has no display here, so the program says so and ends, which
# shows that the unit runs the installed program.
uid=$(in_sys id -u tester)
in_sys systemctl start "user@$uid.service"
user_ctl() {
  in_sys runuser -u tester -- /usr/bin/env HOME=/home/tester XDG_RUNTIME_DIR="/run/user/$uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" systemctl --user "$@"
}
user_ctl enable --now morvask-host || fail "systemctl --user enable --now morvask-host"
[ "$(user_ctl is-enabled morvask-host)" = enabled ] || fail "morvask-host.service is not enabled for the user"
said=
for _ in $(seq 100); do
  said=$(in_sys journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=morvask-host.service | grep DISPLAY | head -n 1 || true)
  [ -n "$said" ] && break
  sleep 0.1
done
[ -n "$said" ] || fail "the user unit did not run morvask-host"
user_ctl disable --now morvask-host
in_sys systemctl stop "user@$uid.service"
ok "systemctl --user enable --now morvask-host runs the installed program (without a display it says: $said)"

# ---- 4. removal and purge, on the running system ---------------------------
step "apt-get remove"
in_sys apt-get remove -y morvask morvask-relay >"$sys/remove.log" 2>&1 || { cat "$sys/remove.log"; fail "apt-get remove"; }
! in_sys systemctl is-active --quiet morvask-relay || fail "the relay still runs after removal"
left=()
for p in morvask morvask-relay; do
  while IFS= read -r f; do
    [ -d "$root$f" ] && continue  # folders: after the purge
    grep -qxF "$f" "$sys/$p.conffiles" && continue
    [ -e "$root$f" ] || [ -L "$root$f" ] && left+=("$f")
  done <"$sys/$p.files"
done
[ ${#left[@]} -eq 0 ] || fail "files left after removal: ${left[*]}"
for f in $(cat "$sys/morvask-relay.conffiles"); do [ -e "$root$f" ] || fail "$f went with the removal"; done
ok "apt-get remove stopped the relay and left only the configuration: $(cat "$sys"/*.conffiles | paste -sd ' ')"

step "apt-get purge"
in_sys apt-get purge -y morvask morvask-relay >"$sys/purge.log" 2>&1 || { cat "$sys/purge.log"; fail "apt-get purge"; }
for d in /var/lib/morvask-relay /var/lib/private/morvask-relay; do
  [ ! -e "$root$d" ] && [ ! -L "$root$d" ] || fail "$d is left after purge"
done
ok "apt-get purge removed the relay's state (/var/lib/morvask-relay, /var/lib/private/morvask-relay)"

step "shutting the test system down"
kill -TERM "$nspawn_pid"
timeout 60 tail --pid="$nspawn_pid" -f /dev/null || fail "the test system did not halt within 60 s"
wait "$nspawn_pid" || true
nspawn_pid=

# Nothing of the packages may remain: no file they listed, no empty folder
# of theirs that no other package owns, and no file named after them
# anywhere. The test user, with the settings and the machine ID the programs
# made in its home, and the check's own files go first: they are not the
# packages'.
rm -rf "$root/home/tester" "$root$check"
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
left=()
for p in morvask morvask-relay; do
  while IFS= read -r f; do
    [ -e "$root$f" ] || [ -L "$root$f" ] || continue
    if [ -d "$root$f" ]; then
      [ -n "$(ls -A "$root$f")" ] && continue
      in_root dpkg-query -S "$f" >/dev/null 2>&1 && continue
    fi
    left+=("$f")
  done <"$sys/$p.files"
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
# Formatted manual pages in /var/cache/man are man-db's, as for every
# package's pages (written when systemd-analyze verify looked them up above).
named=$(cd "$root" && find . -xdev -path ./var/cache/man -prune -o \( -iname '*morvask*' -o -iname '*orbatek*' \) -print)
[ -z "$named" ] || fail "files named after the packages are left after purge: $named"
ok "after purge no path of the packages' file lists is left and no file under / is named after them"

echo
echo "==== scripts/package.sh: all checks passed"
for c in "${checks[@]}"; do echo "  - $c"; done
