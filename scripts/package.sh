#!/usr/bin/env bash
# Builds the Debian package of the service, corvaledriver_<version>_<arch>.deb, in the build tree:
# what `cmake --install` puts under /opt/corvale, the unit in /lib/systemd/system, the man page
# corvaledriver(8), /etc/default/corvaledriver (a conffile) and the maintainer scripts of
# packaging/debian. Its dependencies are the packages of the libraries the executable links (as
# dpkg-shlibdeps finds them on this Debian) and of the commands its helpers run.
#
#   scripts/package.sh             builds the service in build/ first, then packages it
#   scripts/package.sh BUILD_DIR   packages the tree built there as it is
#
# The package's path is the last line on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

if [[ $# -gt 0 ]]; then
  build=$(cd "$1" && pwd)
else
  scripts/build.sh normal corvaledriver osx_scripts >&2
  build=$src/build
fi
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || {
    echo "package.sh: $tool is not installed (scripts/deps.sh installs it)" >&2
    exit 1
  }
done
[[ -x $build/corvaledriver ]] || {
  echo "package.sh: no corvaledriver in $build" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || {
  echo "package.sh: no project version in $build/CMakeCache.txt" >&2
  exit 1
}
version=$version-1
arch=$(dpkg --print-architecture)
deb=$build/corvaledriver_${version}_${arch}.deb

stage=$(mktemp -d "$build/package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/root
mkdir -m 0755 "$root"

# The install as everywhere else (stripped), then the unit where Debian keeps those of packages.
DESTDIR=$root cmake --install "$build" --prefix /opt/corvale --strip >&2
install -d -m 0755 "$root/lib/systemd/system"
mv "$root/etc/systemd/system/corvaledriver.service" "$root/lib/systemd/system/"
rmdir "$root/etc/systemd/system" "$root/etc/systemd"
install -D -m 0644 packaging/debian/corvaledriver.default "$root/etc/default/corvaledriver"
install -d -m 0755 "$root/usr/share/man/man8" "$root/usr/share/doc/corvaledriver"
gzip -9n <docs/corvaledriver.8 >"$root/usr/share/man/man8/corvaledriver.8.gz"
chmod 0644 "$root/usr/share/man/man8/corvaledriver.8.gz"
printf 'The tunnel service of the network-access client.\n' \
  >"$root/usr/share/doc/corvaledriver/copyright"
chmod 0644 "$root/usr/share/doc/corvaledriver/copyright"

# The libraries' packages by the symbols the executable takes from them.
mkdir "$stage/debian"
printf 'Source: corvaledriver\n\nPackage: corvaledriver\nArchitecture: any\n' \
  >"$stage/debian/control"
libs=$(cd "$stage" && dpkg-shlibdeps -O "$root/opt/corvale/corvaledriver" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $libs ]] || {
  echo "package.sh: dpkg-shlibdeps found no dependencies" >&2
  exit 1
}
# What the helpers run: ip, nft, unshare (util-linux, essential), awk; the maintainer scripts'
# deb-systemd-helper.
depends="$libs, iproute2, nftables, mawk | gawk | original-awk, init-system-helpers"

size=$(du -sk --apparent-size "$root" | cut -f1)
install -d -m 0755 "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: corvaledriver
Version: $version
Architecture: $arch
Maintainer: Corvale <root@localhost>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: tunnel service of the network-access client
 A root daemon that takes deployments from a client program over a local
 JSON-RPC channel, connects to the gateways over TLS 1.2 or DTLS 1.2, relays
 IP packets between a tun device and the tunnels, and keeps the host's
 routes, DNS settings and firewall in line with the deployments.
CONTROL
echo /etc/default/corvaledriver >"$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
done
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles"

dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$deb"
