#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_examples.sh - every example in README.md, each a whole program, and
# every whole program in docs/cpp.md (a ```cpp block with a main) compiles
# with -Wall -Wextra -Werror against the library the build made, a ```c
# block as C99 and a ```cpp block as C++17, and runs to exit 0 under
# valgrind with no error and no leak. Where valgrind is missing, each still
# compiles and runs, and the test exits 77 (skipped) to say the leak check
# was not made. Each set of commands for building by hand in
# docs/packaging.md, run on README's first C example, gives a program that
# runs, and the one without exceptions a program that needs no C++ runtime.
#
#   readme_examples.sh SOURCE_DIR C_COMPILER CXX_COMPILER LIBRARY_FILE
set -euo pipefail
source=$1 cc=$2 cxx=$3 library=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

awk -v dir="$work" '
    /^```(c|cpp)$/ { n++; inside = 1; ext = substr($0, 4); next }
    /^```/ { inside = 0; next }
    inside { print > (dir "/example-" n "." ext) }
' "$source/README.md"
shopt -s nullglob
examples=("$work"/example-*.c "$work"/example-*.cpp)
c_examples=("$work"/example-*.c)
[ -n "${c_examples[*]}" ] || { echo "README.md has no C example" >&2; exit 1; }
[ "${#examples[@]}" -gt "${#c_examples[@]}" ] || { echo "README.md has no C++ example" >&2; exit 1; }
# docs/cpp.md's whole programs; its other blocks are fragments.
awk -v dir="$work" '
    /^```cpp$/ { n++; inside = 1; block = ""; next }
    /^```/ { if (inside && block ~ /int main\(/) printf "%s", block > (dir "/cpp.md-example-" n ".cpp"); inside = 0; next }
    inside { block = block $0 "\n" }
' "$source/docs/cpp.md"
cpp_md_examples=("$work"/cpp.md-example-*.cpp)
[ "${#cpp_md_examples[@]}" -ge 2 ] ||
    { echo "docs/cpp.md has ${#cpp_md_examples[@]} whole programs, not the two or more it shows" >&2; exit 1; }
examples+=("${cpp_md_examples[@]}")

have_valgrind=yes why_not=
if ! command -v valgrind >/dev/null; then
    have_valgrind= why_not="valgrind is missing (Debian: apt-get install valgrind)"
elif ((${#emulator[@]})); then
    have_valgrind= why_not="valgrind cannot run this architecture's programs under an emulator"
fi
for example in "${examples[@]}"; do
    program=${example%.*}
    if [ "${example##*.}" = c ]; then
        "$cc" -std=c99 -Wall -Wextra -Werror -I"$source/src" "$example" "$library" \
            -Wl,-rpath,"$(dirname "$library")" -o "$program"
    else
        "$cxx" -std=c++17 -Wall -Wextra -Werror -pthread -I"$source/src" "$example" "$library" \
            -Wl,-rpath,"$(dirname "$library")" -o "$program"
    fi
    runner=("${emulator[@]}")
    if [ -n "$have_valgrind" ]; then
        runner=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all
                --errors-for-leak-kinds=all)
    fi
    bounded -t 60 "${runner[@]}" "$program" >"$program.log" 2>&1 ||
        { cat "$program.log"; echo "the example $(basename "$example") failed" >&2; exit 1; }
    sed 's/^/  /' "$program.log"
    echo "-- the example $(basename "$example"): compiles with -Werror${have_valgrind:+, valgrind clean}"
done

# docs/packaging.md's commands for a build by hand (each ```sh block that
# compiles src/msgbuffer.cpp), each set run as it stands in a copy of the
# tree of its own, with cc and c++ standing for this build's compilers and
# app.c for the first C example.
awk -v dir="$work" '/^```sh$/ { inside = 1; block = ""; next }
     /^```/ { if (inside && block ~ /src\/msgbuffer\.cpp/) { n++; printf "%s", block > (dir "/by-hand-" n ".sh") } inside = 0; next }
     inside { block = block $0 "\n" }' "$source/docs/packaging.md"
hand_sets=("$work"/by-hand-*.sh)
[ "${#hand_sets[@]}" -eq 2 ] ||
    { echo "docs/packaging.md has ${#hand_sets[@]} sets of commands to build by hand, not two (without exceptions and with)" >&2; exit 1; }
without=0
for commands in "${hand_sets[@]}"; do
    hand=${commands%.sh}
    mkdir -p "$hand/bin"
    ln -s "$source/src" "$hand/src"
    cp "${c_examples[0]}" "$hand/app.c"
    printf '#!/bin/sh\nexec %q "$@"\n' "$cc" >"$hand/bin/cc"
    printf '#!/bin/sh\nexec %q "$@"\n' "$cxx" >"$hand/bin/c++"
    chmod +x "$hand/bin/cc" "$hand/bin/c++"
    (cd "$hand" && PATH=$hand/bin:$PATH sh -e "$commands") ||
        { cat "$commands"; echo "docs/packaging.md's commands above, to build by hand, failed" >&2; exit 1; }
    bounded "${emulator[@]}" "$hand/app" >"$hand/app.log" || { cat "$hand/app.log"; exit 1; }
    if grep -q -- '-fno-exceptions' "$commands"; then
        without=$((without + 1))
        if readelf --dynamic "$hand/app" | grep -q 'NEEDED.*libstdc++'; then
            echo "built by hand without exceptions, as docs/packaging.md says, the program needs libstdc++" >&2
            exit 1
        fi
        echo "-- docs/packaging.md's commands to build by hand without exceptions: a C program with no C++ runtime"
    else
        echo "-- docs/packaging.md's commands to build by hand with exceptions: a program that runs"
    fi
done
[ "$without" -eq 1 ] || { echo "docs/packaging.md: expected one build by hand without exceptions, found $without" >&2; exit 1; }
if [ -z "$have_valgrind" ]; then
    echo "skipped: $why_not, so no leak check was made"
    exit 77
fi
