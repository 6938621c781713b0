#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ for the given number of seconds (default 15),
# starting from its seed corpus in fuzz/corpus/<target>/ when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
shopt -s nullglob
targets=(build-fuzz/fuzz/*_fuzz)
if [[ ${#targets[@]} -eq 0 ]]; then echo "no fuzz targets"; exit 0; fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=(fuzz/corpus/$name)
  echo "== fuzzing $name for ${secs}s"
  if ! "$t" -max_total_time="$secs" -print_final_stats=0 -artifact_prefix="$work/" \
        "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz target $name failed; artifacts in $work" >&2
    exit 1
  fi
  rm -rf "$work"
done
