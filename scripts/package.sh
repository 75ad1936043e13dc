#!/usr/bin/env bash
# Builds the Debian package of the product program from a build tree:
#   scripts/package.sh [--build-dir DIR] [--out DIR]
# The build tree is $QUARN_BUILD_DIR or build/ unless --build-dir names one; it must hold a built
# program and its program library (scripts/build.sh). The names and the version are the build
# tree's (identity.env, from CMakeLists.txt). The package is for the Debian release this machine
# runs (its libraries' versions are in Depends), and its file name says which:
# <package>_<version>_<ID>-<VERSION_ID>_<arch>.deb from os-release, for instance
# quarn-staging_<version>_debian-13_amd64.deb. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# strip and dpkg-shlibdeps come with build-essential.
"$root/scripts/install-deps.sh" "$root/scripts/packages.txt"
build=${QUARN_BUILD_DIR:-$root/build}
out=
while (($#)); do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
out=${out:-$build/package}

description="Quarn desktop shell"

cache=$build/CMakeCache.txt
identity=$build/identity.env
[[ -f $identity ]] || { echo "no build tree at $build: run scripts/build.sh first" >&2; exit 1; }
. "$identity"
name=$QUARN_MAIN_BINARY_NAME
package=$QUARN_DEBIAN_PACKAGE_NAME
scheme=$QUARN_DEEP_LINK_SCHEME
product=$QUARN_PRODUCT_NAME
version=$QUARN_VERSION
program=$build/src/$name
helper=$build/src/install_helper/$name-install
# The executable opens it from ../lib/$name beside its own folder (src/shell/program_library.hpp).
library=$build/lib/$name/lib$name.so
[[ -f $cache ]] || { echo "no build tree at $build: run scripts/build.sh first" >&2; exit 1; }
[[ -x $program ]] || { echo "$program is missing: run scripts/build.sh first" >&2; exit 1; }
[[ -x $helper ]] || { echo "$helper is missing: run scripts/build.sh first" >&2; exit 1; }
[[ -f $library ]] || { echo "$library is missing: run scripts/build.sh first" >&2; exit 1; }
# The install helper runs as root: nothing built without the hardening flags goes out.
grep -qx 'QUARN_HARDENING:BOOL=ON' "$cache" ||
  { echo "$build is built without the hardening flags: configure it with -DQUARN_HARDENING=ON" >&2; exit 1; }
# The changelog's and the man page's date: the last commit's, so that a package is made again alike.
when=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
arch=$(dpkg --print-architecture)
# The release the package is built on, and so the one it is for.
os_release=/etc/os-release
[[ -e $os_release ]] || os_release=/usr/lib/os-release
system=$(ID= VERSION_ID= && . "$os_release" && echo "${ID:-linux}-$VERSION_ID")
[[ $system =~ ^[a-z0-9._-]+-[a-z0-9._-]+$ ]] ||
  { echo "$os_release names no release (ID and VERSION_ID) this package could be for" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
install -d "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/lib/$name" "$tree/usr/share/applications"
# As dh_strip does: no symbols, comments or notes beyond what runs.
strip_to() { strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$1" "$2"; }
strip_to "$tree/usr/bin/$name" "$program"
chmod 0755 "$tree/usr/bin/$name"
strip_to "$tree/usr/lib/$name/lib$name.so" "$library"
chmod 0644 "$tree/usr/lib/$name/lib$name.so"
# The install helper pkexec runs as root for an update, and the polkit action that names it.
policy=$tree/usr/share/polkit-1/actions/$QUARN_APP_IDENTIFIER.install-update.policy
install -d "$(dirname "$policy")"
strip_to "$tree/usr/lib/$name/$name-install" "$helper"
chmod 0755 "$tree/usr/lib/$name/$name-install"
cat >"$policy" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Quarn</vendor>
  <action id="$QUARN_APP_IDENTIFIER.install-update">
    <description>Install an update of $product</description>
    <message>Authentication is required to install an update of $product</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">/usr/lib/$name/$name-install</annotate>
  </action>
</policyconfig>
EOF
chmod 0644 "$policy"

# The same entry id, Exec form and scheme handler as the program registers for the user at start.
cat >"$tree/usr/share/applications/$name.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=$product
Comment=$description
Exec=/usr/bin/$name %u
Icon=$name
Terminal=false
MimeType=x-scheme-handler/$scheme;
EOF
chmod 0644 "$tree/usr/share/applications/$name.desktop"

for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${pair%%:*}
  install -D -m 0644 "$root/icons/${pair#*:}" "$tree/usr/share/icons/hicolor/$size/apps/$name.png"
done

# The copyright, the changelog (a native package's) and the man page.
doc=$tree/usr/share/doc/$package
install -d "$doc" "$tree/usr/share/man/man1"
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $package
Upstream-Contact: Quarn <desktop@quarn.app>

Files: *
Copyright: $(date -u -d "@$when" +%Y) Quarn
License: proprietary
 All rights reserved.
EOF
gzip -9n >"$doc/changelog.gz" <<EOF
$package ($version) unstable; urgency=medium

  * $product $version.

 -- Quarn <desktop@quarn.app>  $(LC_ALL=C date -u -R -d "@$when")
EOF
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$when" +%Y-%m-%d)/" "$root/doc/$name.1" |
  gzip -9n >"$tree/usr/share/man/man1/$name.1.gz"
chmod 0644 "$doc/copyright" "$doc/changelog.gz" "$tree/usr/share/man/man1/$name.1.gz"
# lintian counts only _chk calls as fortified; the executable makes none, since every fortifiable
# call it makes is proven safe when compiled (or has a size only known at run time), yet it is
# fortified: it calls __open_2 (tests/packaging/test_lintian.py checks that).
overrides=$tree/usr/share/lintian/overrides/$package
install -d "$(dirname "$overrides")"
printf '%s\n' "hardening-no-fortify-functions [usr/bin/$name]" >"$overrides"
chmod 0644 "$overrides"

# dpkg-shlibdeps wants a source package's control file to stand beside it.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$tree/usr/bin/$name" "$tree/usr/lib/$name/lib$name.so" \
    "$tree/usr/lib/$name/$name-install" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "dpkg-shlibdeps found no library dependencies of $program" >&2; exit 1; }

# xdg-mime registers the scheme at every start, and a failed registration ends start-up; the tray
# library is opened at run time (dpkg-shlibdeps cannot see it) and the program ends without one.
# Without pkexec only an update's install fails, with the reason in the update's status.
cat >"$tree/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: Quarn <desktop@quarn.app>
Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)
Depends: $shlibs, xdg-utils, libayatana-appindicator3-1 | libappindicator3-1
Recommends: desktop-file-utils, pkexec
Section: net
Priority: optional
Description: $description
 $product hosts the Quarn web application in a desktop window and updates
 itself from signed releases.
EOF
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/${package}_${version}_${system}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "$deb"
