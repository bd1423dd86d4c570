# SPDX-License-Identifier: MIT
# toolchain-i386.cmake - Debian's i386 architecture: i686-linux-gnu-gcc and -g++, run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MSGBUFFER_CROSS_TRIPLET i686-linux-gnu)
set(MSGBUFFER_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
