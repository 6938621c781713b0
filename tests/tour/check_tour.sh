#!/bin/sh
# Runs the tour (the script given) whole and judges its transcript: both sites' deployments
# changed the client's resolv.conf, each undeploy left the client's host equal to its snapshot
# from before the deploy, and no namespace or resolver file of the tour is left behind.
set -u
# The tour changes the host it runs on. Run here, it does so in a mount namespace of its own: the
# handles of its namespaces, its resolver files and the daemon's state files go to a /run and an
# /etc/netns of the test's own, and what is judged left behind is this tour's alone, not that of
# another tour running beside it.
if [ -z "${CHECK_TOUR_PRIVATE:-}" ]; then
  mkdir -p /etc/netns
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  exec env CHECK_TOUR_PRIVATE=1 unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs /etc/netns &&
     exec "$0" "$@"' "$0" "$@"
fi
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
