# SPDX-License-Identifier: MIT
# toolchain-s390x.cmake - Debian's s390x architecture: s390x-linux-gnu-gcc and -g++, run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MSGBUFFER_CROSS_TRIPLET s390x-linux-gnu)
set(MSGBUFFER_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
