#!/usr/bin/env bash
# Every test: a normal tree and an AddressSanitizer+UBSan tree, each run whole under CTest, a
# ThreadSanitizer tree of the suites whose code starts threads, then a short run of every fuzz
# target. Each stage's wall and CPU time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --if-missing
# Every helper in osx/ but set_fw's awk program passes shellcheck clean, with what it sources.
find osx -type f ! -name '*.awk' -exec shellcheck --external-sources --source-path=SCRIPTDIR {} +
jobs=${JOBS:-$(nproc)}
# Daemon tests start real processes and wait on them; more of them than cores is fine.
test_jobs=$(( jobs * 2 ))
# CTEST_REPEAT=until-pass:2 lets a shared, overloaded machine retry a case once; CI leaves it unset.
repeat=(${CTEST_REPEAT:+--repeat "$CTEST_REPEAT"})
TIMEFORMAT="   %R s wall, %U s user, %S s system"
stage() { echo "== $*"; }

stage "normal tree: build"
time scripts/build.sh normal
# The systemd test boots this Debian 12 root; made once (minutes), then reused from its cache.
stage "Debian root for the systemd test"
time scripts/systemd-root.sh
stage "normal tree: tests"
time (cd build && ctest --output-on-failure -j "$test_jobs" --timeout 300 "${repeat[@]}")

stage "AddressSanitizer+UBSan tree: build"
time scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage "AddressSanitizer+UBSan tree: tests"
time (cd build-asan && ctest --output-on-failure -j "$test_jobs" --timeout 600 "${repeat[@]}")

stage "ThreadSanitizer tree: build"
time scripts/build.sh tsan
# Every process writes its reports to a file of its own here, so that a race in a daemon that a
# test runs (and whose output the test discards) fails the run as well.
reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}:log_path=$reports/report"
stage "ThreadSanitizer tree: tests"
tsan_status=0
time (cd build-tsan && ctest --output-on-failure -j "$test_jobs" --timeout 900 "${repeat[@]}") ||
  tsan_status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported the races above" >&2
  exit 1
fi
((tsan_status == 0)) || exit "$tsan_status"
unset TSAN_OPTIONS

stage "fuzz targets: build"
time scripts/build.sh fuzz
stage "fuzz targets: ${FUZZ_SECONDS:-15} s each"
time scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
echo "All tests passed."
