# SPDX-License-Identifier: MIT
# toolchain-ppc64el.cmake - Debian's ppc64el architecture: powerpc64le-linux-gnu-gcc and -g++, run under qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(MSGBUFFER_CROSS_TRIPLET powerpc64le-linux-gnu)
set(MSGBUFFER_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
