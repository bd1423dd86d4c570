#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# no_gtest_test.sh - a machine without GoogleTest still configures msgbuffer
# and builds the library and the demo, and is told in one line what to
# install; asking for the tests there fails at configure with the same hint;
# and README's test command, which passes --no-tests=error, fails rather
# than pass with no test run.
#
#   no_gtest_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hint="Debian: apt-get install libgtest-dev libgmock-dev"
without_gtest=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DMSGBUFFER_BUILD_BENCH=OFF)

echo "-- tests left to AUTO: configure says why they are not built"
cmake -S "$source" -B "$work/auto" "${without_gtest[@]}" >"$work/auto.log" 2>&1 || { cat "$work/auto.log"; exit 1; }
grep -F "GoogleTest not found, so the tests are not built ($hint)" "$work/auto.log"

echo "-- the library and the demo build, and the demo runs"
cmake --build "$work/auto" --target msgbuffer_demo >/dev/null
"$work/auto/msgbuffer" | cmp - "$source/tests/golden/transcript.txt"

echo "-- ctest --no-tests=error fails where no test was built"
if ctest --test-dir "$work/auto" --no-tests=error >"$work/ctest.log" 2>&1; then
    cat "$work/ctest.log"
    echo "ctest passed with no tests" >&2
    exit 1
fi

echo "-- MSGBUFFER_BUILD_TESTS=ON without GoogleTest fails at configure"
if cmake -S "$source" -B "$work/on" "${without_gtest[@]}" -DMSGBUFFER_BUILD_TESTS=ON >"$work/on.log" 2>&1; then
    cat "$work/on.log"
    echo "configure passed" >&2
    exit 1
fi
grep -F "$hint" "$work/on.log"
