#!/usr/bin/env bash
# Builds Morvask in Release and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release
if [ -x "$bin/app/morvask" ]; then exec "$bin/app/morvask" "$@"; fi
if [ -x "$bin/host/morvask-host" ]; then exec "$bin/host/morvask-host" "$@"; fi
if [ -x "$bin/relay/morvask-relay" ]; then exec "$bin/relay/morvask-relay" "$@"; fi
echo "Built the libraries; no program to start yet." >&2
