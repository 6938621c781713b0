#!/usr/bin/env bash
# Builds and runs the benchmarks of one module in the normal tree.
# Usage: scripts/bench.sh MODULE [benchmark options...]
#   BUILD=dir   build tree to use (default: build); configured first when it has no cache yet.
# Options after the module go to every benchmark, e.g. --benchmark_filter=... for the Google
# Benchmark programs, or --quick for routing (which installs libdpdk-dev when it is missing and
# runs DPDK's rte_lpm/rte_lpm6 beside the route table).
set -euo pipefail
cd "$(dirname "$0")/.."
module=${1:-}
shift || true
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}

# One case per module: the benchmark targets (bench/<target>.cpp) that belong to it.
case "$module" in
  routing) targets=(routing_table_bench) ;;
  spa) targets=(spa_message_bench) ;;
  control) targets=(control_bench) ;;
  deploy) targets=(deploy_bench) ;;
  dns) targets=(dns_rewrite_bench) ;;
  routes) targets=(route_apply_bench routes_flood_bench) ;;
  service) targets=(corvaledriver); script=bench/service_startup.sh ;;
  gateway) targets=(gateway_forward_bench testgateway) ;;
  host) targets=(host_command_bench) ;;
  # The daemon and the test gateway beside the peer tunnels in the test bed (needs root; installs
  # the peers' packages when missing). Arguments: what to run (default all), see the script.
  tunnel) targets=(corvaledriver testgateway tunnel_bench_ctl); script=bench/tunnel_bench.sh ;;
  *) echo "usage: $0 routing|spa|control|deploy|dns|routes|service|gateway|host|tunnel [benchmark options...]" >&2; exit 2 ;;
esac

config=()
if [[ "$module" == routing ]]; then
  # The route table runs beside DPDK's rte_lpm: its library is for this benchmark only, so it is
  # installed here rather than with the project's packages. Without it the benchmark still runs
  # and prints our figures only.
  if ! dpkg-query -W -f='${Status}' libdpdk-dev 2>/dev/null | grep -q 'install ok installed'; then
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
    export DEBIAN_FRONTEND=noninteractive
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends libdpdk-dev; } ||
      echo "libdpdk-dev could not be installed: our figures only" >&2
  fi
  config=(-DCORVALE_BENCH_DPDK=ON)
fi
if [[ ! -f "$build/CMakeCache.txt" || ${#config[@]} -gt 0 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_BENCH=ON \
    "${config[@]}" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
if [[ -n "${script:-}" ]]; then
  DRIVER="$build/corvaledriver" "$script" "$@"
  exit 0
fi
for t in "${targets[@]}"; do
  [[ -x "$build/bench/$t" ]] || continue # a helper program, not a benchmark
  echo "== $t"
  "$build/bench/$t" "$@"
done
