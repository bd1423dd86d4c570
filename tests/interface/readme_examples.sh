#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_examples.sh - every C example in README.md (each ```c block, a whole
# program) compiles as C99 with -Wall -Wextra -Werror against the library the
# build made, and runs to exit 0 under valgrind with no error and no leak.
# Where valgrind is missing, each still compiles and runs, and the test exits
# 77 (skipped) to say the leak check was not made.
#
#   readme_examples.sh SOURCE_DIR C_COMPILER LIBRARY_FILE
set -euo pipefail
source=$1 cc=$2 library=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

awk -v dir="$work" '
    /^```c$/ { n++; inside = 1; next }
    /^```/ { inside = 0; next }
    inside { print > (dir "/example-" n ".c") }
' "$source/README.md"
examples=("$work"/example-*.c)
[ -f "${examples[0]}" ] || { echo "README.md has no C example" >&2; exit 1; }

have_valgrind=yes why_not=
if ! command -v valgrind >/dev/null; then
    have_valgrind= why_not="valgrind is missing (Debian: apt-get install valgrind)"
elif ((${#emulator[@]})); then
    have_valgrind= why_not="valgrind cannot run this architecture's programs under an emulator"
fi
for example in "${examples[@]}"; do
    program=${example%.c}
    "$cc" -std=c99 -Wall -Wextra -Werror -I"$source/src" "$example" "$library" \
        -Wl,-rpath,"$(dirname "$library")" -o "$program"
    runner=("${emulator[@]}")
    if [ -n "$have_valgrind" ]; then
        runner=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all
                --errors-for-leak-kinds=all)
    fi
    bounded -t 60 "${runner[@]}" "$program" >"$program.log" 2>&1 ||
        { cat "$program.log"; echo "README example $(basename "$example") failed" >&2; exit 1; }
    sed 's/^/  /' "$program.log"
    echo "-- README example $(basename "$example"): compiles as C99 with -Werror${have_valgrind:+, valgrind clean}"
done
if [ -z "$have_valgrind" ]; then
    echo "skipped: $why_not, so no leak check was made"
    exit 77
fi
