#!/usr/bin/env bash
# Runs the tests of the ThreadSanitizer tree (build/tsan: the thread owner,
# sockets, the secure channel, sessions, the sharing engine, the relay and
# the viewer) inside the test session this is started in.
# Every report, of a test program or of a program a test starts (the relay,
# the headless host), is written to a file of its own; the run fails when a
# test fails or when any report was written, and prints the reports.
# Known reports from libraries that are not built with ThreadSanitizer are
# suppressed in tests/tsan.supp, each with its reason.
# Usage: scripts/run-tsan-tests.sh [build dir] [further ctest arguments]
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:-build/tsan}" && pwd) || exit 1
shift || true

reports="$dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report:${TSAN_OPTIONS:-}"

status=0
# The Wayland test of the headless host is left out: it runs the host in a
# GNOME session whose PipeWire and GLib threads are not built with
# ThreadSanitizer, which reports their hand-offs it cannot see; the same
# host code is run on X11 by the other host tests.
(cd "$dir" && ctest -j2 --output-on-failure -LE wayland "$@") || status=1

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  echo "ThreadSanitizer reported in ${#found[@]} process(es):" >&2
  for f in "${found[@]}"; do
    echo "---- $(basename "$f")" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status
