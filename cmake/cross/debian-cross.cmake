# SPDX-License-Identifier: MIT
# debian-cross.cmake - what every cross toolchain file here shares: Debian's
# cross compilers for MSGBUFFER_CROSS_TRIPLET, their sysroot under
# /usr/<triplet>, and qemu-user (qemu-run.sh) to run what they build. Included
# by toolchain-<Debian architecture>.cmake, which sets the triplet, the
# processor and the qemu name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MSGBUFFER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MSGBUFFER_CROSS_TRIPLET}-g++)
# Libraries and headers for the target come from its sysroot only; programs
# (cmake, git, man) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MSGBUFFER_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CTest, gtest_discover_tests and the tests that start a target program run
# it through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${MSGBUFFER_CROSS_QEMU}
    ${MSGBUFFER_CROSS_TRIPLET})
