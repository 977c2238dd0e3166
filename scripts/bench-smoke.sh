#!/usr/bin/env bash
# Runs every benchmark in bench/ once, briefly and with small arguments, so
# that a benchmark broken by a later change fails the test command. Figures
# are printed but not judged. Run it inside scripts/test-session.sh (the
# benchmarks need an X display for their own Xvfb servers and clients).
# Usage: scripts/bench-smoke.sh BUILD_DIR
set -uo pipefail
bin="${1:?usage: scripts/bench-smoke.sh BUILD_DIR}/bench"

# name and arguments; each runs for a few seconds, the attack benchmarks
# for about half a minute.
runs=(
  "channel_bench 0.2 1"
  "handshake_bench 2"
  "relay_throughput 16 1"
  "relay_parked 200"
  "relay_claimed 50 1"
  "relay_front 16 1 60"
  "morvask_bench_jpeg_sampling"
  "morvask_bench_broadcast 0.2 1"
  "morvask_bench_change_latency 5"
  "morvask_bench_viewer 5 1"
  "morvask_bench_host_guessing 0.3 direct"
  "morvask_bench_host_flood 0.5 both"
  "morvask_bench_three_viewers --alone 2 --three 3"
  "morvask_bench_wayland 5"
  "morvask_bench_host_relay_flood --tries 2 2"
  "morvask_bench_host_hangup_flood 1 2"
  "relay_state_stall 20000 2"
  "morvask_bench_host_otp_attack 20 1"
)

# Every benchmark program that was built has a line above.
for b in "$bin"/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  printf '%s\n' "${runs[@]}" | grep -q "^$name\b" || { echo "bench-smoke: $name has no smoke run" >&2; exit 1; }
done

# One after another: benchmarks that ran at once could take each other's
# free port between choosing it and listening on it. The outputs are shown in
# order at the end.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in "${!runs[@]}"; do
  read -r -a argv <<<"${runs[$i]}"
  start=${EPOCHREALTIME/./}
  timeout -k 5 240 "$bin/${argv[0]}" "${argv[@]:1}" >"$out/$i.log" 2>&1
  echo "$? $(( (${EPOCHREALTIME/./} - start) / 100000 ))" >"$out/$i.rc"
done

status=0
for i in "${!runs[@]}"; do
  read -r rc tenths <"$out/$i.rc"
  took="$((tenths / 10)).$((tenths % 10))"
  if [ "$rc" -eq 0 ]; then
    echo "bench-smoke: ok     ${took} s  ${runs[$i]}"
  else
    echo "bench-smoke: FAILED ${took} s  ${runs[$i]} (exit $rc)"
    tail -n 20 "$out/$i.log" | sed 's/^/    /'
    status=1
  fi
done
exit $status
