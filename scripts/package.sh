#!/usr/bin/env bash
# Builds the Debian package from the release build (scripts/build.sh release) into OUT_DIR
# (default build/pkg): velmora_<version>_<arch>.deb with the program in /usr/bin, the desktop
# entry (also the handler of ssh:// links), icons, AppStream metainfo, the man page and the
# copyright file. Depends are computed from the program's shared libraries.
# Usage: scripts/package.sh [OUT_DIR] [PROGRAM]   (PROGRAM: default the release build's)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$(realpath -m "${1:-build/pkg}")
bin=${2:-build/release/src/velmora}
[ -x "$bin" ] || { echo "package: $bin is missing (scripts/build.sh release first)" >&2; exit 2; }
for tool in dpkg-deb dpkg-shlibdeps rsvg-convert; do
  command -v "$tool" >/dev/null || { echo "package: $tool not found (scripts/setup.sh installs it)" >&2; exit 2; }
done

version=$("$bin" --version | awk '{print $2; exit}')
arch=$(dpkg --print-architecture)
date=$(git log -1 --format=%cs 2>/dev/null || date -u +%F)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
res=packaging/linux

install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/applications" \
  "$root/usr/share/metainfo" "$root/usr/share/man/man1" "$root/usr/share/doc/velmora" \
  "$root/usr/share/icons/hicolor/scalable/apps" "$root/usr/lib/velmora"
install -m 0755 "$bin" "$root/usr/bin/velmora"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/velmora"
install -m 0644 "$res/io.velmora.Velmora.desktop" "$root/usr/share/applications/"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$res/io.velmora.Velmora.metainfo.xml" \
  >"$root/usr/share/metainfo/io.velmora.Velmora.metainfo.xml"
chmod 0644 "$root/usr/share/metainfo/io.velmora.Velmora.metainfo.xml"
install -m 0644 "$res/velmora.svg" "$root/usr/share/icons/hicolor/scalable/apps/velmora.svg"
for size in 48 128 256; do
  d=$root/usr/share/icons/hicolor/${size}x${size}/apps
  install -d -m 0755 "$d"
  rsvg-convert -w "$size" -h "$size" "$res/velmora.svg" -o "$d/velmora.png"
  chmod 0644 "$d/velmora.png"
done
sed -e "s/@VERSION@/$version/" "$res/velmora.1" | gzip -9n >"$root/usr/share/man/man1/velmora.1.gz"
install -m 0644 "$res/copyright" "$root/usr/share/doc/velmora/copyright"
printf 'velmora (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Velmora maintainers <maintainers@velmora.io>  %s\n' \
  "$version" "$version" "$(date -u -R -d "$date")" | gzip -9n >"$root/usr/share/doc/velmora/changelog.gz"
# Tells the program that dpkg owns it: the updater then leaves replacing it to the package manager.
printf 'dpkg\n' >"$root/usr/lib/velmora/installed-by-package"
chmod 0644 "$root/usr/share/doc/velmora/"* "$root/usr/share/man/man1/velmora.1.gz" \
  "$root/usr/lib/velmora/installed-by-package"

# dpkg-shlibdeps reads the package list of a source tree: give it a minimal one.
mkdir -p "$work/src/debian"
printf 'Source: velmora\n\nPackage: velmora\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/bin/velmora" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: velmora
Version: $version
Architecture: $arch
Maintainer: Velmora maintainers <maintainers@velmora.io>
Installed-Size: $size
Depends: $depends
Recommends: openssh-client, xdg-utils
Section: admin
Priority: optional
Description: terminal workbench for people who run Linux servers
 Velmora holds local and SSH shells in tabs, a tree of saved hosts whose
 secrets sit in a master-password vault, files over SFTP with transfers and
 an editor, host metrics, and an AI assistant that runs commands only with
 the user's consent. Outside AI agents may drive the terminals the user
 shares with them through a local MCP endpoint.
CONTROL
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/velmora_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
