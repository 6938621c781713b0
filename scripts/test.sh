#!/usr/bin/env bash
# Every test: a normal tree and an AddressSanitizer+UBSan tree, each run whole under CTest,
# then a short run of every fuzz target.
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

scripts/build.sh normal
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 300 "${repeat[@]}")

scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest --output-on-failure -j "$test_jobs" --timeout 600 "${repeat[@]}")

scripts/build.sh fuzz
scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
echo "All tests passed."
