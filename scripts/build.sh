#!/usr/bin/env bash
# Configures and builds one tree: every target, or only the targets named after the tree's kind.
# Usage: scripts/build.sh [normal|asan|tsan|fuzz] [TARGET...]
#   JOBS=n   parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
shift || true
jobs=${JOBS:-$(nproc)}
case "$kind" in
  normal) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DCORVALE_SANITIZE=ON -DCORVALE_BENCH=OFF) ;;
  # ThreadSanitizer: only the suites whose code starts threads (tests/CMakeLists.txt lists them).
  tsan)   dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_TSAN=ON) ;;
  fuzz)   dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_FUZZ=ON
                                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [normal|asan|tsan|fuzz] [TARGET...]" >&2; exit 2 ;;
esac
targets=()
if [[ $# -gt 0 ]]; then targets=(--target "$@"); fi
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
