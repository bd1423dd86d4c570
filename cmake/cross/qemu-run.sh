#!/bin/sh
# SPDX-License-Identifier: MIT
# qemu-run.sh QEMU TRIPLET PROGRAM [ARGUMENT...] - runs a program built for
# another architecture under qemu-user, with Debian's cross sysroot
# /usr/TRIPLET as its root for the loader and libraries. The cross
# libraries come first, ahead of whatever the caller's LD_LIBRARY_PATH names
# (a test's own build or install tree), so that the loader never mixes them
# with another copy of the C library (libc6:ARCH, which Debian's cross
# package build installs). LD_PRELOAD names libraries of the build machine
# (eatmydata, fakeroot): it stays with qemu and is kept from the program. A
# library of the target's to preload into the program comes in
# MSGBUFFER_TARGET_PRELOAD instead, which no program of the build machine
# started on the way here would try to load.
#
# An absolute path for qemu, so that a test that clears the environment
# (env -i) can still start it.
set -eu
# A program that aborts would have qemu write a core file where it runs.
ulimit -c 0
qemu=$1 triplet=$2
shift 2
for dir in /usr/bin /usr/local/bin; do
    [ -x "$dir/$qemu" ] && qemu=$dir/$qemu && break
done
library_path=/usr/$triplet/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
preload=${MSGBUFFER_TARGET_PRELOAD:-}
unset MSGBUFFER_TARGET_PRELOAD
if [ -n "$preload" ]; then
    exec "$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$library_path" -E "LD_PRELOAD=$preload" "$@"
fi
exec "$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$library_path" -U LD_PRELOAD "$@"
