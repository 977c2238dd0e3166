#!/usr/bin/env bash
# Builds Morvask in Release and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release
if [ -x "$bin/app/morvask" ]; then exec "$bin/app/morvask" "$@"; fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then exec "$bin/host/morvask-host" "$@"; fi
exec "$bin/relay/morvask-relay" "$@"
