#!/usr/bin/env bash
# Builds the Debian package build-package/tablerow-exporter_<version>_<arch>.deb:
# an optimised, hardened build installed under /usr with the systemd unit and
# the files under /etc, plus the maintainer scripts of packaging/debian.
#   scripts/package.sh                     # version 1.0.0
#   TABLEROW_VERSION=1.0.1 scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

version=${TABLEROW_VERSION:-1.0.0}
arch=$(dpkg --print-architecture)
out=build-package
root=$out/root
deb=$out/tablerow-exporter_${version}_${arch}.deb
# The Maintainer field: TABLEROW_MAINTAINER, else git's user when it has both a
# name and an address, else the project's own text (a fresh machine, or sudo,
# where git knows nobody).
git_name=$(git config user.name 2>/dev/null || true)
git_email=$(git config user.email 2>/dev/null || true)
if [ -n "$git_name" ] && [ -n "$git_email" ]; then
  git_maintainer="$git_name <$git_email>"
else
  git_maintainer="tablerow_exporter developers <tablerow-exporter@users.noreply.example.org>"
fi
maintainer=${TABLEROW_MAINTAINER:-$git_maintainer}

if [ "${TABLEROW_SKIP_DEPS:-}" != 1 ]; then scripts/deps.sh; fi

# Debian's hardening flags (fortified functions, stack protector, full RELRO,
# immediate binding) on top of the release build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS)
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
cmake -S . -B "$out/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABLEROW_BUILD_TESTS=OFF \
  -DTABLEROW_VERSION="$version" -DCMAKE_INSTALL_PREFIX=/usr -DTABLEROW_INSTALL_SERVICE=ON >/dev/null
cmake --build "$out/cmake"

rm -rf "$root"
DESTDIR="$PWD/$root" cmake --install "$out/cmake" >/dev/null
# Stripped as Debian's own packages are: no symbols, no compiler notes.
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$root/usr/bin/tablerow_exporter"

doc=$root/usr/share/doc/tablerow-exporter
install -m 0644 packaging/debian/copyright "$doc/copyright"
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
sed -e "s|@VERSION@|$version|" -e "s|@REVISION@|$revision|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@DATE@|$date|" packaging/debian/changelog.in | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Depends: the shared libraries the binary links, as dpkg-shlibdeps finds
# them (it wants a debian/control of the source beside it, and warns that the
# binary is not under debian/<package>/, which does not matter here).
shlibs_dir=$(mktemp -d)
trap 'rm -rf "$shlibs_dir"' EXIT
mkdir "$shlibs_dir/debian"
printf 'Source: tablerow-exporter\n\nPackage: tablerow-exporter\nArchitecture: any\n' \
  >"$shlibs_dir/debian/control"
binary=$PWD/$root/usr/bin/tablerow_exporter
depends=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$binary" 2> >(grep -v 'should already be installed' >&2) | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" packaging/debian/control.in >"$root/DEBIAN/control"
install -m 0644 packaging/debian/conffiles "$root/DEBIAN/conffiles"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
  "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/md5sums"

rm -f "$out"/tablerow-exporter_*.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
