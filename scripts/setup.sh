#!/usr/bin/env bash
# Fresh machine: install everything the project needs, then build the daemon in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh normal
