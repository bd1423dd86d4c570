# SPDX-License-Identifier: MIT
# toolchain-arm64.cmake - Debian's arm64 architecture: aarch64-linux-gnu-gcc and -g++, run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MSGBUFFER_CROSS_TRIPLET aarch64-linux-gnu)
set(MSGBUFFER_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
