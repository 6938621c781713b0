#!/bin/sh
# Runs the tour (the script given) whole and judges its transcript: both sites' deployments
# changed the client's resolv.conf, each undeploy left the client's host equal to its snapshot
# from before the deploy, and no namespace or resolver file of the tour is left behind.
set -u
out=$("$1" 2>&1)
rc=$?
printf '%s\n' "$out"
fail() { echo "FAILED: $*"; exit 1; }
[ "$rc" -eq 0 ] || fail "the tour ended with status $rc"
count() { printf '%s\n' "$out" | grep -cF "$1"; }
[ "$(count '#corvale-orig nameserver 10.213.0.53')" -eq 2 ] ||
  fail "the deployments' resolv.conf did not keep the client's own server as a comment"
[ "$(count "the client's host equals its snapshot before the deploy")" -eq 2 ] ||
  fail "an undeploy left the client's host unlike its snapshot before the deploy"
! ip netns list | grep -q '^cvtry' || fail "a namespace of the tour is left"
for d in /etc/netns/cvtry*; do
  [ ! -e "$d" ] || fail "a resolver file of the tour is left: $d"
done
