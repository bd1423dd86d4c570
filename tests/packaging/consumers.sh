# SPDX-License-Identifier: MIT
# consumers.sh - checks an installed msgbuffer tree as its users meet it.
# Sourced by install_test.sh and package_test.sh, which set `source`, `cc`,
# `cxx` (empty where no C++ consumer is built) and `work` (a scratch
# directory they remove).

# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

# check_tree PREFIX NAME: the installed program prints the transcript with an
# empty environment (so a shared build must find its library through its run
# path), the manual pages are in place, a C program builds and runs against
# the tree through find_package and through pkg-config, with no libstdc++, a
# static link is given the thread library (pkg-config --static, the static
# CMake target),
# and the example program in msgbuffer(3) compiles and prints what the page
# says it prints.
check_tree() {
    local prefix=$1 name=$2

    echo "-- $name: bin/msgbuffer with an empty environment"
    # A shared build for a system prefix such as /usr has no run path, as its
    # library lies where the loader looks; anywhere else it needs telling.
    local loader_path=()
    if readelf --dynamic "$prefix/bin/msgbuffer" | grep -q 'NEEDED.*libmsgbuffer' &&
        ! readelf --dynamic "$prefix/bin/msgbuffer" | grep -q 'R.*PATH'; then
        loader_path=("LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libmsgbuffer.so.*' | head -n 1)")")
    fi
    bounded env -i "${loader_path[@]}" "${emulator[@]}" "$prefix/bin/msgbuffer" >"$work/$name-transcript"
    cmp "$work/$name-transcript" "$source/tests/demo/transcript.txt"

    echo "-- $name: manual pages"
    local man3=$prefix/share/man/man3 fn functions
    test -f "$prefix/share/man/man1/msgbuffer.1"
    test -f "$man3/msgbuffer.3"
    functions=$(sed -n 's/^\(MSGBUFFER_NODISCARD \)\{0,1\}[a-z].*[ *]\(buff_[a-z_]*\)(.*/\2/p' "$source/src/msgbuffer.h")
    [ "$(wc -w <<<"$functions")" -eq 42 ] || { echo "expected forty-two functions in msgbuffer.h: $functions" >&2; return 1; }
    local page
    for fn in $functions; do
        page=msgbuffer.3
        [[ $fn == buff_chan_* ]] && page=buff_chan.3
        [ "$(readlink "$man3/$fn.3")" = "$page" ] || { echo "man 3 $fn does not lead to ${page%.3}(3)" >&2; return 1; }
        sed -n '/^\.SH NAME/,/^\.SH/p' "$man3/$page" | grep -q "\\b$fn\\b" ||
            { echo "${page%.3}(3) does not name $fn" >&2; return 1; }
    done

    echo "-- $name: find_package(msgbuffer CONFIG)${cxx:+, a C program and a C++ one of msgbuffer.hpp}"
    test -f "$prefix/include/msgbuffer.hpp" || { echo "$name: no include/msgbuffer.hpp" >&2; return 1; }
    local cxx_args=()
    [ -n "${cxx:-}" ] && cxx_args=(-DCMAKE_CXX_COMPILER="$cxx" -DMSGBUFFER_CONSUMER_CXX=ON)
    cmake -S "$source/tests/packaging/consumer" -B "$work/$name-cmake" -DCMAKE_C_COMPILER="$cc" "${cxx_args[@]}" \
        -DCMAKE_PREFIX_PATH="$prefix" >"$work/$name-cmake.log"
    cmake --build "$work/$name-cmake" >/dev/null
    bounded "${emulator[@]}" "$work/$name-cmake/consumer"
    if [ -n "${cxx:-}" ]; then
        bounded "${emulator[@]}" "$work/$name-cmake/cxx_consumer"
    fi
    # The static library passes the thread library on to what links it.
    local static_targets
    static_targets=$(find "$prefix" -name msgbuffer-static-targets.cmake)
    if [ -n "$static_targets" ] &&
        ! grep -q '^ *INTERFACE_LINK_LIBRARIES .*Threads::Threads' "$static_targets"; then
        echo "$name: the static CMake target does not pass on Threads::Threads" >&2
        return 1
    fi

    local pc_dir flags
    pc_dir=$(dirname "$(find "$prefix" -name msgbuffer.pc)")
    if command -v pkg-config >/dev/null; then
        echo "-- $name: pkg-config msgbuffer"
        flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs msgbuffer)
        # A static link names the thread library; the shared library brings it itself.
        [[ " $(PKG_CONFIG_PATH="$pc_dir" pkg-config --static --libs msgbuffer) " == *" -pthread "* ]] ||
            { echo "$name: pkg-config --static --libs msgbuffer names no thread library" >&2; return 1; }
    else
        echo "-- $name: pkg-config msgbuffer skipped: pkg-config is missing (Debian: apt-get install pkgconf);" \
            "the programs below take the tree's directories instead"
        flags="-I$prefix/include -L$(dirname "$pc_dir") -lmsgbuffer"
    fi
    # shellcheck disable=SC2086 # the flags are meant to split
    "$cc" -std=c99 "$source/tests/interface/c_api_test.c" $flags -o "$work/$name-pc-consumer"
    LD_LIBRARY_PATH="$(dirname "$pc_dir")" bounded "${emulator[@]}" "$work/$name-pc-consumer"

    echo "-- $name: the examples in msgbuffer(3) compile and print what the page says"
    # The page's EXAMPLES hold pairs of blocks: a program, then its output.
    awk -v dir="$work/$name-example" '
        /^\.SH EXAMPLES/ { in_examples = 1; next }
        /^\.SH/ { in_examples = 0 }
        in_examples && /^\.EX/ { block++; inside = 1; next }
        /^\.EE/ { inside = 0; next }
        in_examples && inside { print > (dir "-" int((block + 1) / 2) (block % 2 == 1 ? ".c" : ".out")) }
    ' "$man3/msgbuffer.3"
    local example examples=0
    for example in "$work/$name-example"-*.c; do
        example=${example%.c}
        [ -f "$example.out" ] || { echo "msgbuffer(3): the example $example.c has no output block" >&2; return 1; }
        sed -i 's/\\e/\\/g; s/\\-/-/g' "$example.c" "$example.out"
        # shellcheck disable=SC2086 # the flags are meant to split
        "$cc" -std=c99 -Wall -Wextra -Werror "$example.c" $flags -o "$example"
        LD_LIBRARY_PATH="$(dirname "$pc_dir")" bounded "${emulator[@]}" "$example" | cmp - "$example.out"
        examples=$((examples + 1))
    done
    [ "$examples" -eq 2 ] || { echo "msgbuffer(3): expected two examples, found $examples" >&2; return 1; }

    echo "-- $name: the example in buff_chan(3) compiles and prints the lines the page says, in some order"
    awk -v dir="$work/$name-chan-example" '
        /^\.SH EXAMPLES/ { in_examples = 1; next }
        /^\.SH/ { in_examples = 0 }
        in_examples && /^\.EX/ { block++; inside = 1; next }
        /^\.EE/ { inside = 0; next }
        in_examples && inside { print > (dir (block == 1 ? ".c" : ".out")) }
    ' "$man3/buff_chan.3"
    example=$work/$name-chan-example
    sed -i 's/\\e/\\/g; s/\\-/-/g' "$example.c" "$example.out"
    # shellcheck disable=SC2086 # the flags are meant to split
    "$cc" -std=c99 -Wall -Wextra -Werror -pthread "$example.c" $flags -o "$example"
    LD_LIBRARY_PATH="$(dirname "$pc_dir")" bounded "${emulator[@]}" "$example" | sort | cmp - <(sort "$example.out")

    local program
    for program in "$work/$name-cmake/consumer" "$work/$name-pc-consumer"; do
        if readelf --dynamic "$program" | grep -q 'NEEDED.*libstdc++'; then
            echo "$program needs libstdc++" >&2
            return 1
        fi
    done
}

# The version the header declares: the one every other place must carry.
header_version() {
    sed -n 's/^#define MSGBUFFER_VERSION_STRING "\(.*\)"$/\1/p' "$source/src/msgbuffer.h"
}
