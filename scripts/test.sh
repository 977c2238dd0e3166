#!/usr/bin/env bash
# Checks the includes against the layers (docs/layers.md), then builds
# Morvask and runs every test: the optimised build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded layers' tests
# under ThreadSanitizer, and the fuzz targets for a short bounded time, then
# every benchmark once briefly, all inside a throw-away Xvfb + D-Bus +
# keyring session. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test || exit 1

# Includes against the layers (docs/layers.md) fail before anything builds.
python3 scripts/check-layers.py || { echo "includes run against docs/layers.md" >&2; exit 1; }

build() {  # preset
  { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; } || { echo "build '$1' failed" >&2; exit 1; }
}
build test
build asan
build tsan
if [ -d fuzz ]; then build fuzz; fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Qt needs no platform plugin for these tests; keep stray GUI from appearing.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"

scripts/test-session.sh bash -c '
  status=0
  echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  (cd build/asan && ctest --output-on-failure -j2) || status=1
  echo "== Tests of the engine, session, relay and viewer under ThreadSanitizer"
  scripts/run-tsan-tests.sh build/tsan || status=1
  if [ -x scripts/run-fuzzers.sh ] && [ -d build/fuzz ]; then
    echo "== Fuzz targets"
    scripts/run-fuzzers.sh build/fuzz || status=1
  fi
  echo "== Tests"
  (cd build/test && ctest --output-on-failure -j2) || status=1
  echo "== Benchmarks, each once briefly (figures not judged)"
  scripts/bench-smoke.sh build/test || status=1
  exit $status
'
