# SPDX-License-Identifier: MIT
# toolchain-armhf.cmake - Debian's armhf architecture: arm-linux-gnueabihf-gcc and -g++, run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MSGBUFFER_CROSS_TRIPLET arm-linux-gnueabihf)
set(MSGBUFFER_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
