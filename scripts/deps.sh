#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the fuzzers and the benchmarks need.
# With --if-missing, apt is only asked when a package is not installed yet.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libssl-dev openssl libuv1-dev libcjson-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 iputils-ping procps passwd python3 nftables tcpdump
  dnsmasq-base
  shellcheck
  debootstrap systemd-container
  dpkg-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [[ "${1:-}" == "--if-missing" && ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
