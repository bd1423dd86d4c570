#!/bin/bash
# SPDX-License-Identifier: MIT
# on_the_processor.sh LIBDIR PROGRAM FILTER - runs the GoogleTest cases of
# a cross build's PROGRAM that FILTER names on this machine's processor, not
# under the cross build's emulator: through the loader in LIBDIR, with the
# libraries there, where the kernel runs the program's architecture (a
# 64-bit x86 kernel that runs 32-bit x86 programs), and skips (77) where it
# does not.
set -euo pipefail
# shellcheck source=../support/bounded.sh
. "$(dirname "$0")/../support/bounded.sh"
libdir=$1 program=$2 filter=$3
loader=$(find "$libdir" -maxdepth 1 -name 'ld-linux*.so.*' | head -n 1)
if [ -z "$loader" ]; then
    echo "skipped: no loader in $libdir"
    exit 77
fi
run=("$loader" --library-path "$libdir" "$program")
if ! bounded "${run[@]}" --gtest_list_tests >/dev/null 2>&1; then
    echo "skipped: this machine's kernel does not run the program ($(uname -m))"
    exit 77
fi
bounded -t 170 "${run[@]}" --gtest_filter="$filter"
