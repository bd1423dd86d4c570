#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install_test.sh - installs msgbuffer into a temporary prefix and checks it as
# a user would (see consumers.sh) and through README's CMakeLists.txt, given
# the prefix in CMAKE_PREFIX_PATH; checks that the header, the CMake package,
# msgbuffer.pc, the manual pages and CHANGELOG.md carry one version (debian/
# is checked with the packages, by scripts/check-debian); and
# builds a project that vendors msgbuffer with add_subdirectory, whose
# default build must make the library alone (no tests, no demo, no manual
# pages) and install nothing unless it asks.
#
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [CXX_COMPILER]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=consumers.sh
. "$source/tests/packaging/consumers.sh"

# A cross build's vendoring projects build msgbuffer with the same toolchain.
toolchain=()
[ -n "${MSGBUFFER_TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$MSGBUFFER_TOOLCHAIN")

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_tree "$prefix" installed

echo "-- README's CMakeLists.txt, for README's C example as app.c, finds the tree through CMAKE_PREFIX_PATH"
project=$work/readme-project
mkdir "$project"
awk '/^```cmake$/ { n++; inside = (n == 1); next } /^```/ { inside = 0; next } inside' "$source/README.md" \
    >"$project/CMakeLists.txt"
awk '/^```c$/ { n++; inside = (n == 1); next } /^```/ { inside = 0; next } inside' "$source/README.md" >"$project/app.c"
grep -q '^add_executable(app app\.c)' "$project/CMakeLists.txt" ||
    { echo "README's first cmake block is no CMakeLists.txt for app.c" >&2; exit 1; }
# As the consumers above: the compiler alone, since a cross toolchain file
# would look for packages under its sysroot only.
cmake -S "$project" -B "$project/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$project/configure.log" || { cat "$project/configure.log"; exit 1; }
cmake --build "$project/build" >"$project/build.log" || { cat "$project/build.log"; exit 1; }
bounded "${emulator[@]}" "$project/build/app" >"$project/app.out"
grep -qx 'running fetch' "$project/app.out" || { cat "$project/app.out"; echo "README's app printed the above" >&2; exit 1; }

echo "-- one version"
version=$(header_version)
[ -n "$version" ] || { echo "msgbuffer.h has no MSGBUFFER_VERSION_STRING" >&2; exit 1; }
pc_dir=$(dirname "$(find "$prefix" -name msgbuffer.pc)")
cmake_version=$(sed -n 's/^ *set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$(find "$prefix" -name msgbufferConfigVersion.cmake)" |
    head -n 1)
pc_version=$(sed -n 's/^Version: //p' "$pc_dir/msgbuffer.pc")
man_version=$(sed -n 's/^\.TH MSGBUFFER 3 [^ ]* "msgbuffer \([^"]*\)".*/\1/p' "$prefix/share/man/man3/msgbuffer.3")
changelog_version=$(sed -n 's/^## \([0-9][^ ]*\) - .*/\1/p' "$source/CHANGELOG.md" | head -n 1)
echo "header $version, CMake package $cmake_version, msgbuffer.pc $pc_version, msgbuffer(3) $man_version," \
    "newest changelog entry $changelog_version"
for other in "$cmake_version" "$pc_version" "$man_version" "$changelog_version"; do
    [ "$other" = "$version" ] || { echo "version mismatch" >&2; exit 1; }
done
if [ -n "$(find "$prefix" -name 'libmsgbuffer.so*')" ]; then
    find "$prefix" -name "libmsgbuffer.so.$version" | grep -q . ||
        { echo "the shared library is not named libmsgbuffer.so.$version" >&2; exit 1; }
fi

echo "-- add_subdirectory(msgbuffer): the library alone, and nothing installed, by default"
# Its C program also checks that no private header of msgbuffer's is on the
# include path; the C++ one includes msgbuffer.hpp.
cxx_args=()
[ -n "$cxx" ] && cxx_args=(-DCMAKE_CXX_COMPILER="$cxx" -DMSGBUFFER_CONSUMER_CXX=ON)
vendored_build=$work/subdir-build/msgbuffer
# What the vendored msgbuffer makes beyond the library: the demo and the pages.
extras=("$vendored_build/msgbuffer" "$vendored_build/man/man1/msgbuffer.1" "$vendored_build/man/man3/msgbuffer.3"
        "$vendored_build/man/man3/buff_chan.3")
cmake -S "$source/tests/packaging/consumer" -B "$work/subdir-build" -DCMAKE_C_COMPILER="$cc" "${toolchain[@]}" \
    "${cxx_args[@]}" -DMSGBUFFER_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/subdir-build" >/dev/null
bounded "${emulator[@]}" "$work/subdir-build/consumer"
if [ -n "$cxx" ]; then
    bounded "${emulator[@]}" "$work/subdir-build/cxx_consumer"
fi
for extra in "${extras[@]}"; do
    if [ -e "$extra" ]; then
        echo "a vendored msgbuffer built ${extra#"$work/subdir-build/"} in the parent's default build" >&2
        exit 1
    fi
done
cmake --install "$work/subdir-build" --prefix "$work/vendored" >/dev/null
if [ -d "$work/vendored" ] && [ -n "$(find "$work/vendored" -type f)" ]; then
    echo "a vendored msgbuffer installed files the parent did not ask for:" >&2
    find "$work/vendored" -type f >&2
    exit 1
fi

echo "-- add_subdirectory(msgbuffer) with MSGBUFFER_BUILD_DEMO=ON and MSGBUFFER_BUILD_MAN=ON builds them too"
cmake -S "$source/tests/packaging/consumer" -B "$work/subdir-build" -DMSGBUFFER_BUILD_DEMO=ON \
    -DMSGBUFFER_BUILD_MAN=ON >/dev/null
cmake --build "$work/subdir-build" >/dev/null
for extra in "${extras[@]}"; do
    test -f "$extra" || { echo "MSGBUFFER_BUILD_DEMO and MSGBUFFER_BUILD_MAN did not build ${extra#"$work/"}" >&2; exit 1; }
done
bounded "${emulator[@]}" "$vendored_build/msgbuffer" | cmp - "$source/tests/demo/transcript.txt"

echo "-- add_subdirectory(msgbuffer) with MSGBUFFER_INSTALL=ON builds and installs it, the demo and the pages"
cmake -S "$source/tests/packaging/consumer" -B "$work/subdir-install" -DCMAKE_C_COMPILER="$cc" "${toolchain[@]}" \
    -DMSGBUFFER_SOURCE_DIR="$source" -DMSGBUFFER_INSTALL=ON >/dev/null
cmake --build "$work/subdir-install" >/dev/null
cmake --install "$work/subdir-install" --prefix "$work/vendored" >/dev/null
for installed in include/msgbuffer.h include/msgbuffer.hpp bin/msgbuffer share/man/man1/msgbuffer.1 \
        share/man/man3/msgbuffer.3 share/man/man3/buff_chan.3; do
    test -f "$work/vendored/$installed" || { echo "MSGBUFFER_INSTALL=ON did not install $installed" >&2; exit 1; }
done
echo "-- the installed tree and every consumer passed"
