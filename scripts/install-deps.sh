#!/usr/bin/env bash
# Installs the Debian packages Morvask needs, only when some are missing.
# Usage: scripts/install-deps.sh build|test
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev libssl-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev
  libsecret-1-dev libsodium-dev libglib2.0-dev libpipewire-0.3-dev libxkbcommon-dev qt6-wayland)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool xclip x11-utils
  gnome-keyring libsecret-tools dbus dbus-x11 desktop-file-utils libjpeg-turbo-progs
  clang libclang-rt-14-dev socat ffmpeg procps openbox haproxy python3-spake2
  mutter gnome-shell pipewire wireplumber dbus-user-session libgl1-mesa-dri libegl-mesa0 wev wl-clipboard
  util-linux)

want=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
# Without recommends: the desktop's packages would bring in unrelated servers.
apt-get install -y --no-install-recommends "${missing[@]}"
