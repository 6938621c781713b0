#!/usr/bin/env bash
# Shows the service's main job end to end on this machine (as root), as a short transcript:
# three network namespaces (client, gateway, server), the test gateway in the middle, the daemon
# in the client namespace, one site deployed over TLS and then one over DTLS, a ping and a web
# fetch through each tunnel, what the daemon put on the client's host (routes, DNS, firewall
# table), and after each undeploy the client's host against a snapshot taken before the first
# deploy (routes, policy rules, resolv.conf, nft ruleset, links), as a diff. Nothing outside the
# namespaces it makes is touched, and everything goes away at the end, also on Ctrl-C or a
# failure.
#
# Usage: scripts/try.sh   (builds what it needs in build/ first when it is missing)
# Env: BUILD, another build tree to take the daemon, the test gateway and the bench helper from.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
[[ $(id -u) = 0 ]] || { echo "scripts/try.sh needs root (it makes network namespaces)" >&2; exit 1; }

build=${BUILD:-$repo/build}
for f in corvaledriver tests/test-gateway/testgateway bench/tunnel_bench_ctl; do
  [[ -x $build/$f ]] && continue
  [[ -z ${BUILD:-} ]] || { echo "no $build/$f" >&2; exit 1; }
  scripts/deps.sh --if-missing && scripts/build.sh normal corvaledriver testgateway tunnel_bench_ctl
  break
done

say() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/   /'; }

tag=cvtry$$
CLI=$tag-c GW=$tag-g SRV=$tag-s
CLI_IP=10.213.0.1 CLI_DNS=10.213.0.53 GW_IP=10.213.0.2 GW_IN=10.214.0.1 SRV_IP=10.214.0.2
POOL=10.212.0.0/24 TUNNEL_IP=10.212.0.2
work=$(mktemp -d /tmp/corvale-try.XXXXXX)
pids=()
dpid=""

cleanup() {
  set +e
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$CLI" "$GW" "$SRV"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$CLI"
  if [[ -n ${KEEP:-} ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
  [[ -n $dpid ]] && rm -f /var/run/.corvale-driver-rules*."$dpid"*
}
trap cleanup EXIT
trap 'echo; echo "interrupted: cleaning up"; exit 130' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT (an extended regular expression).
wait_for() {
  local deadline=$((SECONDS + ${3:-30}))
  until grep -Eq "$2" "$1" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "   (gave up waiting for '$2' in $1; its last lines:)"
      tail -n 15 "$1" | show
      return 1
    fi
    sleep 0.2
  done
}

say "A test bed: client $CLI_IP <-> $GW_IP gateway $GW_IN <-> $SRV_IP server"
for ns in "$CLI" "$GW" "$SRV"; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
ip link add eth0 netns "$CLI" type veth peer name up0 netns "$GW"
ip link add down0 netns "$GW" type veth peer name eth0 netns "$SRV"
in_ns "$CLI" ip addr add $CLI_IP/24 dev eth0 && in_ns "$CLI" ip link set eth0 up
in_ns "$GW" ip addr add $GW_IP/24 dev up0 && in_ns "$GW" ip link set up0 up
in_ns "$GW" ip addr add $GW_IN/24 dev down0 && in_ns "$GW" ip link set down0 up
in_ns "$SRV" ip addr add $SRV_IP/24 dev eth0 && in_ns "$SRV" ip link set eth0 up
in_ns "$SRV" ip route add default via $GW_IN
in_ns "$GW" sysctl -qw net.ipv4.ip_forward=1
# The client's own resolver file, bound over /etc/resolv.conf inside the client namespace only.
# It names a server of the client's own network, not the deployment's, so that what the daemon
# writes there and what comes back after the undeploy can be told apart.
mkdir -p "/etc/netns/$CLI"
printf 'nameserver %s\nsearch home.example\n' $CLI_DNS >"/etc/netns/$CLI/resolv.conf"
echo "   namespaces $CLI, $GW, $SRV; the server network $SRV_IP/24 is reachable only through a tunnel"

say "The test gateway (TLS and DTLS on $GW_IP:443) and a web server on $SRV_IP:8080"
"$build/bench/tunnel_bench_ctl" prepare "$work" $GW_IP $TUNNEL_IP 10.214.0.0/24
# Started straight from this shell (not through in_ns), so that $! is the process itself.
ip netns exec "$GW" "$build/tests/test-gateway/testgateway" --tls $GW_IP:443 --dtls $GW_IP:443 \
  --cert "$work/server.pem" --key "$work/server.key" --ca "$work/ca.pem" \
  --tun gtun0 --tun-route $POOL </dev/null >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_for "$work/gateway.log" '^started'
mkdir "$work/www" && echo "hello from the server, through the tunnel" >"$work/www/index.html"
ip netns exec "$SRV" python3 -m http.server 8080 --bind $SRV_IP --directory "$work/www" \
  >"$work/www.log" 2>&1 &
pids+=($!)
echo "   gateway certificate for $GW_IP issued by the test CA; the gateway forwards to the server"

# The daemon runs helper scripts only from a root-owned directory that no one else may write.
mkdir "$work/install"
cp "$build/corvaledriver" "$work/install/" && cp -r "$build/osx" "$work/install/osx"
sock=$work/control.sock
say "The daemon in the client namespace: corvaledriver -d -p $sock"
ip netns exec "$CLI" env CORVALE_EXCL_ROUTES_FILE="$work/excl-routes" "$work/install/corvaledriver" \
  -d -p "$sock" </dev/null >"$work/daemon.log" 2>&1 &
dpid=$!
pids+=("$dpid")
wait_for "$work/daemon.log" 'Starting event loop'
echo "   its log: $work/daemon.log (KEEP=1 keeps the logs after the end)"

# The client program: requests go in on a FIFO, everything the daemon sends is in client.log.
mkfifo "$work/requests"
python3 scripts/control-client.py "$sock" <"$work/requests" >"$work/client.log" 2>&1 &
pids+=($!)
exec {requests}>"$work/requests"
send() { echo "$*" >&"$requests"; }
# The client's lines from line $1 on, whole (the client itself shortens the requests it sends,
# which carry the certificates).
client_lines() { sed -n "$(($1 + 1)),\$p" "$work/client.log" | show; }

# snapshot: what the daemon may change on the client's host, as one text to compare.
snapshot() {
  # shellcheck disable=SC2016 # the program is the namespace's shell's, expanded there
  in_ns "$CLI" sh -c '
    section() {
      echo "$1:"; shift
      out=$("$@" 2>&1)
      if [ -n "$out" ]; then printf "%s\n" "$out" | sed "s/^/  /"; else echo "  (none)"; fi
    }
    section "IPv4 routes" ip route
    section "IPv6 routes" ip -6 route
    section "policy rules" sh -c "ip rule; ip -6 rule"
    section /etc/resolv.conf cat /etc/resolv.conf
    section "nft ruleset" nft list ruleset
    section links ip -brief link'
}

send version
wait_for "$work/client.log" '"result"'
client_lines 0

say "The client's host before the deploy (a snapshot to compare with after each undeploy)"
snapshot >"$work/host-before"
show <"$work/host-before"

# try_site PROTOCOL: deploy one site over PROTOCOL, use it, undeploy it.
try_site() {
  local protocol=$1 mark
  python3 - "$work/deploy-$protocol.json" "$work/try-$protocol.json" "$protocol" $SRV_IP <<'EOF'
import json, sys
src, dst, protocol, server = sys.argv[1:]
p = json.load(open(src))
p["id"] = "try-" + protocol
p["sites"][0]["id"] = "site-" + protocol
p["dns-servers"] = [server]
p["dns-search-domains"] = ["corp.example"]
# A ringfence: the server network is allowed, everything else outside the tunnel is blocked.
p["ringfence-rules"] = [
    {"action": "allow", "direction": "out", "hosts": [server.rsplit(".", 1)[0] + ".0/24"]},
    {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0"]},
]
json.dump(p, open(dst, "w"))
EOF
  say "Deploy site-$protocol (one gateway at $GW_IP:443 over ${protocol^^}); the daemon answers and reports status"
  mark=$(wc -l <"$work/client.log")
  send "deploy @$work/try-$protocol.json"
  wait_for "$work/client.log" "\"site-$protocol\": \\{[^}]*\"status\": \"up\"|\"error\": \\{" 60
  ! grep -q '"error": {' "$work/client.log" || { client_lines "$mark"; exit 1; }
  wait_for "$work/daemon.log" 'osx/set_fw' 30
  client_lines "$mark"

  say "Through the tunnel: ping and a web fetch from the client namespace"
  in_ns "$CLI" ping -c 3 -i 0.2 -W 2 $SRV_IP | show
  in_ns "$CLI" python3 -c "import urllib.request; print(urllib.request.urlopen('http://$SRV_IP:8080/', timeout=10).read().decode().strip())" | show

  say "What the daemon put on the client's host"
  echo "   its routes (protocol 147: through utun0, and outside it to the gateway and to the"
  echo "   client's own DNS server):"
  in_ns "$CLI" ip route show proto 147 | sed 's/^/     /'
  echo "   utun0:"
  in_ns "$CLI" ip -brief addr show utun0 | sed 's/^/     /'
  echo "   /etc/resolv.conf (the client namespace's; its own lines kept as comments):"
  in_ns "$CLI" cat /etc/resolv.conf | sed 's/^/     /'
  in_ns "$CLI" nft list table inet corvale >"$work/table-$protocol"
  if [[ -z ${first_table:-} ]]; then
    echo "   firewall table:"
    sed 's/^/     /' "$work/table-$protocol"
    first_table=$protocol
  elif cmp -s "$work/table-$first_table" "$work/table-$protocol"; then
    echo "   firewall table: the same as for site-$first_table"
  else
    echo "   firewall table: as for site-$first_table, but for these lines:"
    diff --old-line-format='     - %L' --new-line-format='     + %L' --unchanged-line-format='' \
      "$work/table-$first_table" "$work/table-$protocol" || true
  fi

  say "Undeploy try-$protocol; the client's host against its snapshot before the deploy"
  mark=$(wc -l <"$work/client.log")
  send "undeploy {\"id\": \"try-$protocol\"}"
  local deadline=$((SECONDS + 30))
  while in_ns "$CLI" ip link show utun0 >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "   utun0 is still there"; break; }
    sleep 0.2
  done
  client_lines "$mark"
  echo "   utun0: $(in_ns "$CLI" ip link show utun0 >/dev/null 2>&1 && echo present || echo gone)"
  echo "   /etc/resolv.conf: $(in_ns "$CLI" cat /etc/resolv.conf | paste -sd '|' | sed 's/|/ | /g')"
  snapshot >"$work/host-after-$protocol"
  if diff -u --label before --label after "$work/host-before" "$work/host-after-$protocol" \
      >"$work/host-diff-$protocol"; then
    echo "   the client's host equals its snapshot before the deploy (routes, policy rules,"
    echo "   resolv.conf, nft ruleset, links)"
  else
    echo "   the client's host differs from its snapshot before the deploy:"
    show <"$work/host-diff-$protocol"
  fi
}

try_site tls
try_site dtls

say "Done; the bed, the daemon and the gateway go away now"
