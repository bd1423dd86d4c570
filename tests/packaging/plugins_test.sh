#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# plugins_test.sh - when a program and a plugin it loads with dlopen share one
# process-wide buffer, and when each gets its own: the combinations docs/packaging.md and
# msgbuffer(3) name. The host adds a string to msgbuffer, loads the plugin,
# and compares its own count with the plugin's: whether the two share one
# buffer is whether the plugin's references to msgbuffer bind to the host's.
# The library is built here
# from the sources, shared and as a position-independent archive, as the
# Debian packages have both; what is checked is how the dynamic linker binds
# the names, which no build flag of the library changes.
#
#   plugins_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# shellcheck source=../support/bounded.sh
. "$source/tests/support/bounded.sh"

for unit in msgbuffer chan; do
    "$cxx" -std=c++17 -fPIC -fno-exceptions -I"$source/src" -c "$source/src/$unit.cpp" -o "$unit.o"
done
ar rcs libmsgbuffer.a msgbuffer.o chan.o
"$cc" -shared -Wl,-soname,libmsgbuffer.so.1 msgbuffer.o chan.o -pthread -o libmsgbuffer.so.1
ln -s libmsgbuffer.so.1 libmsgbuffer.so

plugin() { # name, how the plugin gets the library
    local name=$1
    shift
    "$cc" -std=c99 -fPIC -shared -I"$source/src" "$source/tests/packaging/plugins/plugin.c" "$@" -o "$name.so"
}
plugin plugin-shared -L. -lmsgbuffer -Wl,-rpath,"$work"
plugin plugin-embedded libmsgbuffer.a
plugin plugin-embedded-hidden libmsgbuffer.a -Wl,--exclude-libs,ALL

host() { # name, how the host gets the library
    local name=$1
    shift
    "$cc" -std=c99 -I"$source/src" "$source/tests/packaging/plugins/host.c" "$@" -ldl -o "$name"
}
host host-shared -L. -lmsgbuffer -Wl,-rpath,"$work"
host host-static libmsgbuffer.a
host host-static-rdynamic -rdynamic libmsgbuffer.a

failures=0
expect() { # host, plugin, what it must print
    local got
    got=$(bounded "${emulator[@]}" "./$1" "$work/$2.so") || { echo "$1 with $2 failed" >&2; failures=$((failures + 1)); return; }
    if [ "$got" = "$3" ]; then
        echo "-- $1 with $2: $got"
    else
        echo "$1 with $2: $got, expected $3" >&2
        failures=$((failures + 1))
    fi
}
# The host linked to the shared library: one buffer, whether the plugin links
# the shared library too or embeds the archive (its names, exported, bind to
# the library already loaded), unless the plugin hides the archive's names.
expect host-shared plugin-shared "one buffer"
expect host-shared plugin-embedded "one buffer"
expect host-shared plugin-embedded-hidden "two buffers"
# The host with the archive inside: the plugin has a buffer of its own,
# unless the host exports msgbuffer. Linked without -rdynamic it does not on
# most architectures (x86-64, arm64); s390x's linker exports it anyway, and
# then the plugin's code works on the host's buffer.
static_host_buffers="two buffers"
if readelf --dyn-syms --wide host-static | grep -qE ' msgbuffer$'; then
    static_host_buffers="one buffer"
    echo "-- host-static exports msgbuffer on this architecture, though not linked with -rdynamic"
fi
expect host-static plugin-shared "$static_host_buffers"
expect host-static plugin-embedded "$static_host_buffers"
expect host-static-rdynamic plugin-shared "one buffer"
expect host-static-rdynamic plugin-embedded "one buffer"
[ "$failures" -eq 0 ]
echo "-- every combination gave the buffers it should"
