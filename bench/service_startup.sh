#!/usr/bin/env bash
# Start-up to "Starting event loop" and SIGTERM to exit of the daemon (do-nothing back end),
# in milliseconds over N runs (default 20): prints the median and the worst run.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=${DRIVER:-build/corvaledriver}
runs=${1:-20}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
start_ms=(); stop_ms=()
for ((i = 0; i < runs; i++)); do
  log="$dir/out.log"
  t0=$(date +%s%N)
  "$driver" -d -n -T -p "$dir/s.sock" >"$log" 2>&1 &
  pid=$!
  until grep -q "Starting event loop" "$log" 2>/dev/null; do sleep 0.001; done
  t1=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid"
  t2=$(date +%s%N)
  start_ms+=($(( (t1 - t0) / 1000000 )))
  stop_ms+=($(( (t2 - t1) / 1000000 )))
done
report() {
  local name=$1; shift
  sorted=($(printf '%s\n' "$@" | sort -n))
  echo "$name: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms, worst ${sorted[-1]} ms (${#sorted[@]} runs)"
}
report "start-up to event loop" "${start_ms[@]}"
report "SIGTERM to exit" "${stop_ms[@]}"
