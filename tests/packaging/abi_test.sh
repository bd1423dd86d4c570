#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# abi_test.sh - holds libmsgbuffer.so.1, as the build made it, against the
# ABI baseline committed in abi/ (an abidw corpus with type information).
# Fails on any function, variable or type that was removed or changed, and
# on a changed soname; additions pass. Exits 77 (skipped), naming what is
# missing, where abidw or abidiff is, and on an architecture other than the
# baseline's, whose sizes and layout the baseline does not describe.
#
#   abi_test.sh SOURCE_DIR LIBRARY    compare LIBRARY with abi/libmsgbuffer.so.1.abi
#   abi_test.sh SOURCE_DIR --update   build the library with -g and rewrite the
#                                     baseline from it (at a release only)
set -euo pipefail
source=$1 mode=${2:?"the library to check, or --update"}
baseline=$source/abi/libmsgbuffer.so.1.abi
missing=()
for tool in abidw abidiff; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    names="${missing[*]}"
    echo "skipped: ${names// / and } missing (Debian: apt-get install abigail-tools)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$mode" = --update ]; then
    # abidw reads DWARF, so the baseline's library is built with -g.
    echo "-- the shared library as the sources build it now, with -g"
    cmake -S "$source" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source/=" \
        -DMSGBUFFER_BUILD_TESTS=OFF -DMSGBUFFER_BUILD_BENCH=OFF -DMSGBUFFER_INSTALL=OFF >"$work/configure.log" ||
        { cat "$work/configure.log"; exit 1; }
    cmake --build "$work/build" --target msgbuffer >"$work/build.log" || { cat "$work/build.log"; exit 1; }
    mkdir -p "$(dirname "$baseline")"
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$baseline" "$work/build/libmsgbuffer.so.1"
    echo "-- wrote $baseline"
    exit 0
fi

library=$mode
[ "$(basename "$library")" = libmsgbuffer.so.1 ] || library=$(dirname "$library")/libmsgbuffer.so.1
test -f "$library" || { echo "no libmsgbuffer.so.1 beside $mode: the soname changed" >&2; exit 1; }
if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "-- $library has no debug information: only its exported names are compared (build with -g, as the" \
        "shared preset does, for the types too)"
fi

echo "-- abidiff $(basename "$baseline") $library"
status=0
# The channel's struct is only declared in the interface: its layout is no
# caller's business (abi/opaque.suppr).
abidiff --no-show-locs --suppressions "$source/abi/opaque.suppr" "$baseline" "$library" >"$work/report" || status=$?
if grep -q 'architecture changed' "$work/report"; then
    echo "skipped: the baseline describes $(sed -n "s/.*architecture='\([^']*\)'.*/\1/p" "$baseline" | head -n 1)," \
        "and this library is for another architecture"
    exit 77
fi
cat "$work/report"
# abidiff's status is a bit field: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if (((status & 3) != 0)); then
    echo "abidiff failed (status $status)" >&2
    exit 1
fi
if (((status & 8) != 0)); then
    echo "incompatible ABI change against the baseline" >&2
    exit 1
fi
# A change that abidiff does not call incompatible (a return type, a field
# added to a type) still breaks callers: only additions may pass.
if grep -qE '(^|[^0-9])[1-9][0-9]* (Removed|Changed)' "$work/report" ||
    grep -qE 'SONAME changed' "$work/report"; then
    echo "the ABI changed: something was removed or changed, not only added" >&2
    exit 1
fi
echo "-- no function, variable or type was removed or changed"
