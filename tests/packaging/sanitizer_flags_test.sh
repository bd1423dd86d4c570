#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# sanitizer_flags_test.sh - the library and the demo build, link and run when
# the caller's own compile and link flags carry -fsanitize=thread, address or
# undefined (CFLAGS, CXXFLAGS, LDFLAGS), as a distribution's sanitizer
# rebuild sets them. A sanitizer the compiler cannot link, or whose runtime
# cannot start here (ThreadSanitizer under an address-space limit such as
# ulimit -v, say), is skipped with its reason; a probe program tells which,
# linked and, where it can run, run. When every sanitizer is skipped, the
# test is (exit 77).
#
#   sanitizer_flags_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

checked=0
for sanitizer in thread address undefined; do
    if ! echo 'int main(void) { return 0; }' | "$cc" -x c -fsanitize="$sanitizer" - -o "$work/probe" 2>/dev/null; then
        echo "-- -fsanitize=$sanitizer: skipped, $cc cannot link it"
        continue
    fi
    # Sanitizer runtimes do not run under qemu-user: there the link is all.
    if ! ((${#emulator[@]})) &&
        ! ASAN_OPTIONS=verify_asan_link_order=0 bounded -t 30 "$work/probe" >"$work/probe.log" 2>&1; then
        echo "-- -fsanitize=$sanitizer: skipped, its runtime cannot start here (ulimit -v: $(ulimit -v)):"
        head -c 2048 "$work/probe.log" | sed 's/^/     /'
        continue
    fi
    checked=$((checked + 1))
    build=$work/$sanitizer
    CFLAGS=-fsanitize=$sanitizer CXXFLAGS=-fsanitize=$sanitizer LDFLAGS=-fsanitize=$sanitizer \
        cmake -S "$source" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DMSGBUFFER_BUILD_TESTS=OFF -DMSGBUFFER_BUILD_BENCH=OFF -DMSGBUFFER_INSTALL=OFF >"$build.log" 2>&1 ||
        { cat "$build.log"; exit 1; }
    cmake --build "$build" --target msgbuffer_demo >>"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
    if ((${#emulator[@]})); then
        echo "-- -fsanitize=$sanitizer in CFLAGS, CXXFLAGS and LDFLAGS: the demo links (not run: sanitizer" \
            "runtimes do not run under qemu-user)"
        ran_under_emulator=yes
        continue
    fi
    # A preloaded library of the environment's (eatmydata, fakeroot) comes
    # before AddressSanitizer's runtime, which is then told not to mind.
    ASAN_OPTIONS=verify_asan_link_order=0 bounded -t 30 "$build/msgbuffer" | cmp - "$source/tests/demo/transcript.txt"
    echo "-- -fsanitize=$sanitizer in CFLAGS, CXXFLAGS and LDFLAGS: the demo links and prints the transcript"
done
if [ -n "${ran_under_emulator:-}" ]; then
    echo "skipped: the demos linked, but sanitizer runtimes do not run under qemu-user"
    exit 77
fi
if [ "$checked" -eq 0 ]; then
    echo "skipped: no sanitizer could be linked and started here"
    exit 77
fi
