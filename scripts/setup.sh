#!/usr/bin/env bash
# Fresh machine: install everything the project needs, then build the service in build/: the
# daemon and the helper scripts it runs from build/osx/, nothing else (scripts/test.sh builds the
# tests and benchmarks, scripts/try.sh what the tour needs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh normal corvaledriver osx_scripts
