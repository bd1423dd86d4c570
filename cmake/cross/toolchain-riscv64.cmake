# SPDX-License-Identifier: MIT
# toolchain-riscv64.cmake - Debian's riscv64 architecture: riscv64-linux-gnu-gcc and -g++, run under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MSGBUFFER_CROSS_TRIPLET riscv64-linux-gnu)
set(MSGBUFFER_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
