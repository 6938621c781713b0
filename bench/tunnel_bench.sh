#!/usr/bin/env bash
# The tunnel benchmark: our daemon with the test gateway, side by side with the peer tunnels, in
# one run on one test bed. The peers' script (../shared/bench/peers.sh) builds the bed (client,
# gateway and server namespaces), measures the peers and holds the measurement itself; this
# script sources it, puts the daemon into the client namespace (its utun device routes the
# server's network) and the test gateway into the gateway namespace (forwarding through a tun
# device of its own to the server), and measures them with the same function, so every line has
# the same format and the same meaning:
#   RESULT corvale MODE rep dir Gbit/s bytes daemon_cpu_s daemon_cpu_s_per_GB gateway_cpu_s retrans
#   PING   corvale MODE rep min/avg/max/mdev(ms)
# MODE is tls or dtls against the test gateway as it packs packets (several per record, tun
# offloads), tls-plain or dtls-plain against the same gateway packing nothing (--plain: one
# packet per record and datagram, a tun device without offloads).
# Usage: bench/tunnel_bench.sh [all|peers|ours|baseline|oc-dtls|oc-tls|ovpn-udp|ovpn-tcp|
#                               corvale-dtls|corvale-tls|corvale-dtls-plain|corvale-tls-plain ...]
# Env: DRIVER (the daemon, default build/corvaledriver; the gateway and the helper are taken from
# the same tree), PEERS_SH (the peers' script), and the peers' script's own W, DUR, REPS,
# PEER_CMD_PREFIX (given to the daemon as to the peers' clients; default on 4 or more cores:
# "taskset -c 2", on fewer nothing is pinned). PERF=1: a profile of the daemon during each
# direction of each of our rows (perf record, call graphs from DWARF; PERF_FREQ samples per
# second, default 999), in $W/perf-corvale-MODE-DIR.data, with its top entries in
# $W/perf-corvale-MODE-DIR.txt and its system calls counted in $W/perf-corvale-MODE-DIR.syscalls;
# the figures of such a run include perf's own cost. BEFORE=path/to/another/corvaledriver: each
# of our rows runs with that daemon too (peer "before", right before ours), so that a change is
# measured against what it changes in one run; BEFORE_GATEWAY=path/to/another/testgateway: the
# test gateway of those rows (default: the one of this tree).
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
driver=$(realpath "${DRIVER:-build/corvaledriver}")
build=$(dirname "$driver")
gateway_bin=$build/tests/test-gateway/testgateway
ctl=$build/bench/tunnel_bench_ctl

peers_sh=${PEERS_SH:-}
if [[ -z "$peers_sh" ]]; then
  for c in "$repo/../shared/bench/peers.sh" "$repo/../../shared/bench/peers.sh"; do
    [[ -f "$c" ]] && { peers_sh=$(realpath "$c"); break; }
  done
fi
[[ -n "$peers_sh" && -f "$peers_sh" ]] || { echo "peers.sh not found (set PEERS_SH)" >&2; exit 1; }
[[ $(id -u) = 0 ]] || { echo "needs root" >&2; exit 1; }
before=""
[[ -n "${BEFORE:-}" ]] && before=$(realpath "$BEFORE")
before_gateway=$gateway_bin
[[ -n "${BEFORE_GATEWAY:-}" ]] && before_gateway=$(realpath "$BEFORE_GATEWAY")
for f in "$driver" "$gateway_bin" "$ctl" ${before:+"$before"} "$before_gateway"; do
  [[ -x "$f" ]] || { echo "missing $f (scripts/bench.sh tunnel builds it)" >&2; exit 1; }
done

# What the peers' measurement needs, for the benchmark only.
bench_packages=(iproute2 iperf3 iputils-ping jq bc openssl ocserv openconnect openvpn)
[[ -n "${PERF:-}" ]] && bench_packages+=(linux-perf)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ -z "${PEER_CMD_PREFIX+x}" ]]; then
  PEER_CMD_PREFIX=""
  (($(nproc) >= 4)) && PEER_CMD_PREFIX="taskset -c 2"
fi
export PEER_CMD_PREFIX

# The bed, the peers and the measurement (its main() does not run when it is sourced).
# shellcheck source=/dev/null
source "$peers_sh"

POOL=10.212.0.0/24    # the daemon's tunnel addresses, routed back by the gateway's tun
TUNNEL_IP=10.212.0.2
OURS=$W/corvale
INSTALL=""
NETNS_ETC_MADE=0

# The daemon runs helpers only from a root-owned directory no one else may write: a copy of it
# and its helpers goes to a fresh one.
corvale_install() {
  [[ -n "$INSTALL" ]] && return 0
  INSTALL=$(mktemp -d /tmp/corvale-bench.XXXXXX)
  cp "$driver" "$INSTALL/corvaledriver" && cp -r "$build/osx" "$INSTALL/osx"
  if [[ -n "$before" ]]; then cp "$before" "$INSTALL/corvaledriver-before" || return 1; fi
  mkdir -p "$OURS"
  "$ctl" prepare "$OURS" "$GW_IP" "$TUNNEL_IP" 10.201.0.0/24 || return 1
  # DNS settings and their reset reach only this resolv.conf of the client namespace; one that
  # was there before is kept aside and put back.
  if [[ ! -d /etc/netns/cli ]]; then
    mkdir -p /etc/netns/cli
    NETNS_ETC_MADE=1
  elif [[ -e /etc/netns/cli/resolv.conf ]]; then
    cp -p /etc/netns/cli/resolv.conf "$OURS/resolv.conf.saved"
  else
    : >"$OURS/resolv.conf.none"
  fi
  echo "nameserver 10.201.0.53" >/etc/netns/cli/resolv.conf
}

corvale_cleanup() {
  [[ -n "$INSTALL" ]] && rm -rf "$INSTALL"
  INSTALL=""
  if ((NETNS_ETC_MADE)); then
    rm -rf /etc/netns/cli
    NETNS_ETC_MADE=0
  elif [[ -e "$OURS/resolv.conf.saved" ]]; then
    cp -p "$OURS/resolv.conf.saved" /etc/netns/cli/resolv.conf && rm -f "$OURS/resolv.conf.saved"
  elif [[ -e "$OURS/resolv.conf.none" ]]; then
    rm -f /etc/netns/cli/resolv.conf "$OURS/resolv.conf.none"
  fi
}

wait_log() {     # wait_log FILE TEXT: up to 20 s
  local i
  for i in $(seq 1 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}

# The profile of one direction: measure() runs each iperf3 under timeout, so a timeout of our
# own spans exactly the transfer (PROFILE_PID: the daemon; unset outside our rows).
PROFILE_PID=""
PROFILE_TAG=""
if [[ -n "${PERF:-}" ]]; then
  # The daemon's system calls on the packet path, counted beside the profile.
  PERF_SYSCALLS=$(printf 'syscalls:sys_enter_%s,' epoll_wait recvmmsg recvmsg recvfrom sendmmsg \
    sendmsg sendto read readv write writev)
  PERF_SYSCALLS=${PERF_SYSCALLS%,}
  timeout() {
    [[ -n "$PROFILE_PID" ]] || { command timeout "$@"; return; }
    local dir=fwd a rc perf_pid stat_pid out
    for a in "$@"; do [[ "$a" == -R ]] && dir=rev; done
    out=$W/perf-$PROFILE_TAG-$dir
    perf record -q -F "${PERF_FREQ:-999}" --call-graph dwarf,16384 -p "$PROFILE_PID" \
        -o "$out.data" >/dev/null 2>&1 &
    perf_pid=$!
    perf stat -x, -o "$out.syscalls" -p "$PROFILE_PID" -e "$PERF_SYSCALLS" >/dev/null 2>&1 &
    stat_pid=$!
    command timeout "$@"; rc=$?
    kill -INT "$perf_pid" "$stat_pid" 2>/dev/null; wait "$perf_pid" "$stat_pid" 2>/dev/null
    perf report -i "$out.data" --no-children --sort dso,symbol --percent-limit 0.5 --stdio \
        -g none 2>/dev/null | grep -v '^#' | grep -v '^$' >"$out.txt"
    return $rc
  }
fi

# run_corvale MODE(tls|dtls|tls-plain|dtls-plain) [PEER(corvale|before)]
run_corvale() {
  local mode=$1 peer=${2:-corvale} gpid dpid cpid sock plain=() daemon gateway=$gateway_bin
  [[ "$mode" == *-plain ]] && plain=(--plain)
  daemon=corvaledriver
  if [[ "$peer" == before ]]; then daemon=corvaledriver-before; gateway=$before_gateway; fi
  log "== $peer daemon + test gateway, mode $mode (load $(cut -d" " -f1-3 /proc/loadavg))"
  corvale_install || { log "corvale: set-up failed"; return 1; }
  sock=$OURS/ctl.sock
  ip netns exec gw "$gateway" --tls "$GW_IP:443" --dtls "$GW_IP:443" \
      --cert "$OURS/server.pem" --key "$OURS/server.key" --ca "$OURS/ca.pem" \
      --tun gtun0 --tun-route "$POOL" "${plain[@]}" </dev/null >"$W/testgateway-$peer-$mode.log" 2>&1 &
  gpid=$!; PIDS+=($gpid)
  wait_log "$W/testgateway-$peer-$mode.log" "^started" || { log "test gateway did not start, see $W/testgateway-$peer-$mode.log"; kill_pid $gpid; return 1; }
  rm -f "$sock"
  ip netns exec cli $PEER_CMD_PREFIX "$INSTALL/$daemon" -d -T -p "$sock" \
      </dev/null >"$W/$peer-$mode.log" 2>&1 &
  dpid=$!; PIDS+=($dpid)
  wait_log "$W/$peer-$mode.log" "Starting event loop" || { log "daemon did not start, see $W/$peer-$mode.log"; kill_pid $dpid; kill_pid $gpid; return 1; }
  "$ctl" deploy "$sock" "$OURS/deploy-${mode%-plain}.json" 2>"$W/$peer-ctl-$mode.log" &
  cpid=$!; PIDS+=($cpid)
  if ! wait_route; then
    log "$peer ($mode) did not come up, see $W/$peer-$mode.log"
    kill_pid $cpid; kill_pid $dpid; kill_pid $gpid; return 1
  fi
  sleep 1
  grep -E "Connected, server version|Cipher:|receive buffer" "$W/$peer-$mode.log" | sed "s/^/# $peer: /" | tee -a "$RES" >&2
  grep -E "^tun " "$W/testgateway-$peer-$mode.log" | sed 's/^/# gateway: /' | tee -a "$RES" >&2
  nx cli ip link show utun0 | head -1 | sed 's/^/# dev: /' | tee -a "$RES" >&2
  PROFILE_PID=$dpid PROFILE_TAG=$peer-$mode measure "$peer" "$mode" "$dpid"
  kill_pid $cpid; kill_pid $dpid; kill_pid $gpid
  sleep 1
}

bench_main() {
  mkdir -p "$W"; : >"$RES"
  trap 'bed_down; corvale_cleanup' EXIT
  trap 'exit 130' INT TERM
  local what=("$@"); [ ${#what[@]} = 0 ] && what=(all)
  case "${what[0]}" in
    all) what=(baseline oc-dtls oc-tls ovpn-udp ovpn-tcp corvale-dtls corvale-tls
               corvale-dtls-plain corvale-tls-plain) ;;
    peers) what=(baseline oc-dtls oc-tls ovpn-udp ovpn-tcp) ;;
    ours) what=(baseline corvale-dtls corvale-tls corvale-dtls-plain corvale-tls-plain) ;;
  esac
  log "date $(date -u +%FT%TZ) host $(uname -r) nproc $(nproc) $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2) load $(cut -d' ' -f1-3 /proc/loadavg)"
  log "versions: $(openssl version | cut -d' ' -f1-2); $(iperf3 --version | head -1 | cut -d' ' -f1-2); $(ocserv --version 2>&1 | head -1); $(openconnect --version 2>&1 | head -1); $(openvpn --version | head -1 | cut -d' ' -f1-2)"
  log "client pinning: ${PEER_CMD_PREFIX:-none}"
  local b
  for b in 16384 1350; do
    log "openssl speed aes-256-gcm ${b}B: $(openssl speed -seconds 3 -bytes $b -evp aes-256-gcm 2>/dev/null | tail -1)"
  done
  log "openssl speed -multi 1: $(openssl speed -seconds 3 -multi 1 -evp aes-256-gcm 2>/dev/null | tail -1)"
  local t
  t=$(dd if=/dev/zero of=/dev/null bs=1 count=1000000 2>&1 | awk '/copied/{print $(NF-3)}')
  log "syscall cost (dd bs=1, 2e6 read+write): $(awk -v t="$t" 'BEGIN{printf "%.2f us per syscall", t*1e6/2e6}')"
  certs
  bed_up
  local oc_up=0 w
  for w in "${what[@]}"; do
    case $w in
      baseline) run_baseline ;;
      oc-dtls|oc-tls)
        [ $oc_up = 1 ] || { oc_server; oc_up=1; }
        run_oc "${w#oc-}" ;;
      ovpn-udp) run_ovpn udp ;;
      ovpn-tcp) run_ovpn tcp ;;
      corvale-dtls|corvale-tls|corvale-dtls-plain|corvale-tls-plain)
        [[ -n "$before" ]] && run_corvale "${w#corvale-}" before
        run_corvale "${w#corvale-}" ;;
      *) echo "unknown: $w" >&2 ;;
    esac
  done
  summary
}

bench_main "$@"
