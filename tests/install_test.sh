#!/usr/bin/env bash
# install_test.sh - installs msgbuffer into a temporary prefix and builds a C
# program against it twice, through find_package and through pkg-config; then
# builds the same program with msgbuffer as a subdirectory of its project.
#
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

echo "-- find_package(msgbuffer CONFIG)"
cmake -S "$source/tests/consumer" -B "$work/cmake-build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

echo "-- pkg-config msgbuffer"
pc_dir=$(dirname "$(find "$work/prefix" -name msgbuffer.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs msgbuffer)
# shellcheck disable=SC2086 # the flags are meant to split
"$cc" -std=c99 "$source/tests/c_api_test.c" $flags -o "$work/pc-consumer"
LD_LIBRARY_PATH="$(dirname "$pc_dir")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/pc-consumer"

echo "-- add_subdirectory(msgbuffer)"
cmake -S "$source/tests/consumer" -B "$work/subdir-build" -DCMAKE_C_COMPILER="$cc" \
    -DMSGBUFFER_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/subdir-build" >/dev/null
"$work/subdir-build/consumer"

for program in "$work/cmake-build/consumer" "$work/pc-consumer" "$work/subdir-build/consumer"; do
    if readelf --dynamic "$program" | grep -q 'NEEDED.*libstdc++'; then
        echo "$program needs libstdc++" >&2
        exit 1
    fi
done
echo "-- all three consumers built and passed, none needs libstdc++"
