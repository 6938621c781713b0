#!/usr/bin/env bash
# The daemon in the foreground with the do-nothing back end, its log on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/corvaledriver -d -n -p "${1:-/tmp/corvale.sock}"
