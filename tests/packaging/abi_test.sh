#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# abi_test.sh - holds libmsgbuffer.so.1 as the sources build it now against
# the ABI baseline committed in abi/ (an abidw corpus with type information).
# Fails on any function, variable or type that was removed or changed, and
# on a changed soname; additions pass. Exits 77 (skipped) where abidiff is
# missing.
#
#   abi_test.sh SOURCE_DIR            compare with abi/libmsgbuffer.so.1.abi
#   abi_test.sh SOURCE_DIR --update   rewrite the baseline (at a release only)
set -euo pipefail
source=$1 mode=${2:-check}
baseline=$source/abi/libmsgbuffer.so.1.abi
for tool in abidw abidiff; do
    command -v "$tool" >/dev/null ||
        { echo "skipped: $tool is missing (Debian: apt-get install abigail-tools)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# abidw reads DWARF, so the library is built with -g: as the baseline was.
echo "-- the shared library as the sources build it now, with -g"
cmake -S "$source" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$source/=" \
    -DMSGBUFFER_BUILD_TESTS=OFF -DMSGBUFFER_BUILD_BENCH=OFF -DMSGBUFFER_INSTALL=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target msgbuffer >"$work/build.log" || { cat "$work/build.log"; exit 1; }
library=$work/build/libmsgbuffer.so.1
test -f "$library" || { echo "no libmsgbuffer.so.1: the soname changed" >&2; exit 1; }

if [ "$mode" = --update ]; then
    mkdir -p "$(dirname "$baseline")"
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$baseline" "$library"
    echo "-- wrote $baseline"
    exit 0
fi

echo "-- abidiff $(basename "$baseline") libmsgbuffer.so.1"
status=0
abidiff --no-show-locs "$baseline" "$library" >"$work/report" || status=$?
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
    grep -qE 'SONAME changed|architecture changed' "$work/report"; then
    echo "the ABI changed: something was removed or changed, not only added" >&2
    exit 1
fi
echo "-- no function, variable or type was removed or changed"
