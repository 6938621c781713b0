#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ for the given number of seconds (default 15), starting
# from its seed corpus in fuzz/corpus/<target>/ when there is one; as many targets at once as
# there are cores (JOBS overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
jobs=${JOBS:-$(nproc)}
shopt -s nullglob
targets=(build-fuzz/fuzz/*_fuzz)
if [[ ${#targets[@]} -eq 0 ]]; then echo "no fuzz targets"; exit 0; fi

# fuzz_one TARGET: one target's run; on a failure its log's end, in one piece, and status 1.
fuzz_one() {
  local t=$1 name work seeds=()
  name=$(basename "$t")
  work=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && seeds=(fuzz/corpus/$name)
  echo "== fuzzing $name for ${secs}s"
  if ! "$t" -max_total_time="$secs" -print_final_stats=0 -artifact_prefix="$work/" \
        "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    printf '%s\nfuzz target %s failed; artifacts in %s\n' "$(tail -n 60 "$work/log")" "$name" \
      "$work" >&2
    return 1
  fi
  rm -rf "$work"
}

failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
for ((; running > 0; running--)); do
  wait -n || failed=1
done
exit "$failed"
