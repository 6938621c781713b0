#!/usr/bin/env bash
# Prints the directory of a Debian 12 root that boots under systemd-nspawn with what the service
# needs at run time, made with debootstrap from Debian's archive on the first call and reused
# after that: it is kept under CORVALE_ROOT_CACHE (/var/cache/corvale by default) beside a
# stamp of what it was made of, and made again only when that changes. The root itself is
# never changed by its users: they run on a copy or an overlay of it.
#
#   scripts/systemd-root.sh            the root's directory on standard output
#
# MIRROR names another Debian archive. Progress goes to standard error.
set -euo pipefail

suite=bookworm
mirror=${MIRROR:-http://deb.debian.org/debian}
cache=${CORVALE_ROOT_CACHE:-/var/cache/corvale}
# systemd as PID 1 and its bus; the service's own libraries; what its helpers run (ip, nft,
# unshare, awk and the coreutils are in every minbase root).
packages=(
  systemd systemd-sysv dbus
  libssl3 libuv1 libcjson1 zlib1g libsystemd0 libstdc++6
  iproute2 nftables util-linux mawk
)

IFS=,
include="${packages[*]}"
unset IFS
key="$suite $mirror $include"
root=$cache/$suite-root
stamp=$cache/$suite-root.stamp

mkdir -p "$cache"
# One maker at a time; the others wait and then find its root.
exec 9>"$cache/$suite-root.lock"
flock 9

if [[ -d $root && -f $stamp && $(<"$stamp") == "$key" ]]; then
  echo "$root"
  exit 0
fi

command -v debootstrap >/dev/null || {
  echo "systemd-root.sh: debootstrap is not installed (scripts/deps.sh installs it)" >&2
  exit 1
}
rm -rf "$root" "$stamp" "$root.new"
echo "systemd-root.sh: making the $suite root in $root with debootstrap" >&2
trap 'rm -rf "$root.new"' EXIT
debootstrap --variant=minbase --include="$include" "$suite" "$root.new" "$mirror" >&2
# No machine id of its own: every boot makes a transient one (an empty file is not a first boot,
# which would ask questions on the console). No package files kept.
: >"$root.new/etc/machine-id"
rm -rf "$root.new"/var/cache/apt/archives/*.deb "$root.new"/var/lib/apt/lists/*
mv -T "$root.new" "$root"
trap - EXIT
echo "$key" >"$stamp"
echo "$root"
