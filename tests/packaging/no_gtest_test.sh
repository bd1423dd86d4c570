#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# no_gtest_test.sh - what each state of GoogleTest on a machine gives.
#
# Neither GoogleTest nor GoogleMock: configure succeeds and says in one line
# why the tests are not built; the library and the demo build and run; README's
# test command fails, and its own output names the package to install; asking
# for the tests fails at configure with the same hint.
#
# GoogleTest without GoogleMock, as Debian's libgtest-dev alone installs it
# (a copy of the GTest CMake package without its GMock parts): configure
# succeeds with the tests on, and the tests build.
#
#   no_gtest_test.sh SOURCE_DIR [GTEST_DIR]
set -euo pipefail
source=$1 gtest_dir=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"
hint="GoogleTest not found (Debian: apt-get install libgtest-dev)"
common=(-DMSGBUFFER_BUILD_BENCH=OFF -DMSGBUFFER_INSTALL=OFF)
without_gtest=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "${common[@]}")

echo "-- neither: configure says why the tests are not built"
cmake -S "$source" -B "$work/auto" "${without_gtest[@]}" >"$work/auto.log" 2>&1 || { cat "$work/auto.log"; exit 1; }
grep -F "msgbuffer: $hint, so the tests are not built" "$work/auto.log"

echo "-- neither: the library and the demo build, and the demo runs"
cmake --build "$work/auto" --target msgbuffer_demo >/dev/null
bounded "$work/auto/msgbuffer" | cmp - "$source/tests/demo/transcript.txt"

echo "-- neither: README's test command fails, and says what to install"
if (cmake --build "$work/auto" >/dev/null &&
    ctest --test-dir "$work/auto" --output-on-failure --no-tests=error) >"$work/ctest.log" 2>&1; then
    cat "$work/ctest.log"
    echo "the test command passed with no tests" >&2
    exit 1
fi
grep -F "$hint" "$work/ctest.log" || { cat "$work/ctest.log"; echo "the failing command does not say why" >&2; exit 1; }

echo "-- neither: MSGBUFFER_BUILD_TESTS=ON fails at configure"
if cmake -S "$source" -B "$work/on" "${without_gtest[@]}" -DMSGBUFFER_BUILD_TESTS=ON >"$work/on.log" 2>&1; then
    cat "$work/on.log"
    echo "configure passed" >&2
    exit 1
fi
grep -F "$hint" "$work/on.log"

if [ -z "$gtest_dir" ] || [ ! -f "$gtest_dir/GTestConfig.cmake" ]; then
    echo "-- GoogleTest without GoogleMock: skipped, GoogleTest here has no CMake package to copy"
    exit 0
fi
# The prefix of an installed GoogleTest is the directory above its CMake
# package that holds include/gtest: the package lies in lib/cmake/GTest,
# lib64/cmake/GTest or lib/<triplet>/cmake/GTest, under /usr, /usr/local or
# any other prefix.
prefix_of() {
    local dir=$1
    while [ "$dir" != / ] && [ ! -f "$dir/include/gtest/gtest.h" ]; do
        dir=$(dirname "$dir")
    done
    [ -f "$dir/include/gtest/gtest.h" ] && echo "$dir"
}
echo "-- the prefix of GoogleTest's package, from each layout"
for layout in lib/cmake/GTest lib64/cmake/GTest lib/x86_64-linux-gnu/cmake/GTest share/cmake/GTest; do
    mkdir -p "$work/layout/usr/local/include/gtest" "$work/layout/usr/local/$layout"
    touch "$work/layout/usr/local/include/gtest/gtest.h"
    found=$(prefix_of "$work/layout/usr/local/$layout") || true
    [ "$found" = "$work/layout/usr/local" ] ||
        { echo "the prefix of usr/local/$layout is found as '$found'" >&2; exit 1; }
done

echo "-- GoogleTest without GoogleMock: the tests configure and build"
# The copy keeps the package's place under its prefix, so that its targets
# find the libraries and headers through links to the real ones.
gtest_dir=$(cd "$gtest_dir" && pwd)
prefix=$(prefix_of "$gtest_dir") ||
    { echo "-- GoogleTest without GoogleMock: skipped, no include/gtest above $gtest_dir"; exit 0; }
relative=${gtest_dir#"$prefix"/}
copy=$work/gtest-only
mkdir -p "$copy/$relative"
cp "$gtest_dir"/GTest*.cmake "$copy/$relative/"
ln -s "$prefix/include" "$copy/include"
# The libraries lie two levels above the package (lib/cmake/GTest: lib), or,
# for a package under share/, in the prefix's lib directories.
libdirs=("$(dirname "$(dirname "$relative")")")
[[ ${libdirs[0]} == share* ]] && libdirs=(lib lib64 "lib/$(gcc -dumpmachine 2>/dev/null || echo unknown)")
for libdir in "${libdirs[@]}"; do
    for lib in "$prefix/$libdir"/libgtest*; do
        [ -e "$lib" ] || continue
        mkdir -p "$copy/$libdir"
        ln -s "$lib" "$copy/$libdir/"
    done
done
cmake -S "$source" -B "$work/gtest-only-build" "${common[@]}" -DMSGBUFFER_BUILD_TESTS=ON \
    -DGTest_DIR="$copy/$relative" >"$work/gtest-only.log" 2>&1 || { cat "$work/gtest-only.log"; exit 1; }
cmake --build "$work/gtest-only-build" --target msgbuffer_death_test msgbuffer_test >"$work/gtest-only-build.log" 2>&1 ||
    { cat "$work/gtest-only-build.log"; exit 1; }
bounded -t 60 "$work/gtest-only-build/tests/msgbuffer_death_test" --gtest_brief=1
echo "-- every state of GoogleTest passed"
