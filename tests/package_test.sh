#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh - builds the .deb and the .tar.gz from a build directory,
# checks the .deb's control fields and that both packages hold exactly what
# cmake --install puts in place, then unpacks the .deb and uses it as a user
# would (see consumers.sh). Exits 77 (skipped) where dpkg-deb is missing.
#
#   package_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3
for tool in dpkg-deb dpkg-shlibdeps cpack; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (Debian: apt-get install dpkg-dev)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=consumers.sh
. "$source/tests/consumers.sh"

version=$(header_version)
arch=$(dpkg --print-architecture)
echo "-- cpack -G DEB and -G TGZ"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" -G "DEB;TGZ" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; exit 1; }
deb=$work/packages/msgbuffer_${version}_$arch.deb
tgz=$(find "$work/packages" -maxdepth 1 -name "msgbuffer-$version-*.tar.gz")
test -f "$deb" || { echo "no $(basename "$deb") among: $(ls "$work/packages")" >&2; exit 1; }
test -f "$tgz"

echo "-- the .deb's control fields"
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
    [ "$(field "$1")" = "$2" ] || { echo "$1 is '$(field "$1")', expected '$2'" >&2; exit 1; }
}
expect_field Package msgbuffer
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section libdevel
[ -n "$(field Maintainer)" ] || { echo "no Maintainer" >&2; exit 1; }
[ "$(field Description | wc -l)" -ge 2 ] || { echo "no long description" >&2; exit 1; }
field Depends | grep -q '^libc6 (>= ' || { echo "Depends is '$(field Depends)', not from dpkg-shlibdeps" >&2; exit 1; }
dpkg-deb --field "$deb"

echo "-- both packages hold what cmake --install puts in place"
cmake --install "$build" --prefix "$work/reference" >/dev/null
(cd "$work/reference" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/reference.list"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort >"$work/deb.list"
tar -tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/tgz.list"
diff -u "$work/reference.list" "$work/deb.list"
diff -u "$work/reference.list" "$work/tgz.list"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '^\./usr/' | grep -v '^\./$' &&
    { echo "the .deb installs outside /usr" >&2; exit 1; }

echo "-- the unpacked .deb, used as a prefix"
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root/usr" deb
echo "-- both packages passed"
