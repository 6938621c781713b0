#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [normal|asan|tsan|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
jobs=${JOBS:-$(nproc)}
case "$kind" in
  normal) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DCORVALE_SANITIZE=ON -DCORVALE_BENCH=OFF) ;;
  # ThreadSanitizer: only the suites whose code starts threads (tests/CMakeLists.txt lists them).
  tsan)   dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_TSAN=ON) ;;
  fuzz)   dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_FUZZ=ON
                                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [normal|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
