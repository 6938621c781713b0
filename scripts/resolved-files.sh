#!/usr/bin/env bash
# Prints the directory of systemd-resolved's files (the daemon and resolvectl), unpacked from
# Debian's package of the same version as the host's systemd, whose shared library they use. The
# tests run them in a test bed's namespaces only: the package is never installed, so the host's
# own resolver settings are never touched. Fetched with apt-get download on the first call, kept
# under CORVALE_ROOT_CACHE (/var/cache/corvale by default) and reused after that.
#
#   scripts/resolved-files.sh          the directory on standard output
#
# Progress and errors go to standard error.
set -euo pipefail

cache=${CORVALE_ROOT_CACHE:-/var/cache/corvale}
version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || {
  echo "resolved-files.sh: systemd is not installed" >&2
  exit 1
}
dir=$cache/systemd-resolved-$version

mkdir -p "$cache"
# One maker at a time; the others wait and then find its files.
exec 9>"$cache/systemd-resolved.lock"
flock 9

if [[ -x $dir/lib/systemd/systemd-resolved && -x $dir/usr/bin/resolvectl ]]; then
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "$cache/systemd-resolved.XXXXXX")
# apt fetches as its own user.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
echo "resolved-files.sh: fetching systemd-resolved $version" >&2
(cd "$work" && apt-get download -q "systemd-resolved=$version" >&2)
dpkg -x "$work"/systemd-resolved_*.deb "$work/files"
rm -rf "$dir"
mv -T "$work/files" "$dir"
echo "$dir"
