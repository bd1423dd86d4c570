#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh - the relocatable tarball. From the release build, cpack
# makes msgbuffer-<version>-<system>-<processor>.tar.gz and nothing else; it
# holds exactly what cmake --install puts in place, under one directory, with
# the source's date on every entry; unpacked, it is used as a user would (see
# consumers.sh). From any other build, cpack refuses, naming the command that
# makes the tarball.
#
#   package_test.sh BUILD_DIR SOURCE_DIR C_COMPILER RELEASE_BUILD(ON/OFF) [CXX_COMPILER]
set -euo pipefail
build=$1 source=$2 cc=$3 release=$4 cxx=${5:-}
command -v cpack >/dev/null || { echo "skipped: cpack is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=consumers.sh
. "$source/tests/packaging/consumers.sh"

if [ "$release" != ON ]; then
    echo "-- not the release build: cpack refuses and names the command"
    if cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log"
        echo "cpack made a package from a build that is not the release build" >&2
        exit 1
    fi
    grep -F "msgbuffer: not the release build: cmake --workflow --preset package" "$work/cpack.log"
    if [ -n "$(find "$work/packages" -maxdepth 1 -type f 2>/dev/null)" ]; then
        echo "cpack left files behind: $(ls "$work/packages")" >&2
        exit 1
    fi
    exit 0
fi

version=$(header_version)
echo "-- cpack: the tarball and nothing else"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
made=$(find "$work/packages" -maxdepth 1 -type f -printf '%f\n')
tgz_name=$(find "$work/packages" -maxdepth 1 -name "msgbuffer-$version-*-*.tar.gz" -printf '%f\n')
[ -n "$tgz_name" ] && [ "$made" = "$tgz_name" ] || { echo "cpack made: $made" >&2; exit 1; }
tgz=$work/packages/$tgz_name
top=${tgz_name%.tar.gz}

echo "-- it holds what cmake --install puts in place, under $top/"
cmake --install "$build" --prefix "$work/reference" >/dev/null
(cd "$work/reference" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/reference.list"
tar -tzf "$tgz" | grep -v '/$' | sed "s|^$top/||" | sort >"$work/tgz.list"
diff -u "$work/reference.list" "$work/tgz.list"
tar -tzf "$tgz" | grep -v "^$top/" && { echo "entries outside $top/" >&2; exit 1; }

echo "-- every entry, and the gzip header, carry the source's date, not the build's"
printf 'include("%s/cmake/msgbuffer_date.cmake")\nmessage("${MSGBUFFER_SOURCE_DATE_EPOCH}")\n' "$source" >"$work/date.cmake"
epoch=$(cmake -DMSGBUFFER_DATE_SOURCE_DIR="$source" -P "$work/date.cmake" 2>&1)
[[ $epoch =~ ^[0-9]+$ ]] || { echo "no source date: $epoch" >&2; exit 1; }
stamps=$(TZ=UTC tar --full-time -tvzf "$tgz" | awk '{print $4 " " $5}' | sort -u)
expected=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
[ "$stamps" = "$expected" ] || { echo "entries dated $stamps, expected $expected" >&2; exit 1; }
[ "$(od -An -tx1 -j4 -N4 "$tgz" | tr -d ' \n')" = 00000000 ] || { echo "the gzip header carries a time" >&2; exit 1; }

echo "-- the unpacked tarball, used as a prefix"
mkdir "$work/root"
tar -xzf "$tgz" -C "$work/root"
check_tree "$work/root/$top" tgz
echo "-- the tarball passed"
