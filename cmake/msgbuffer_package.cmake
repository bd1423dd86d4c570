# SPDX-License-Identifier: MIT
# CPack: the relocatable tarball, msgbuffer-<version>-Linux-x86_64.tar.gz,
# holding what cmake --install puts in place under a directory of its own, to
# unpack anywhere and use as a prefix. Only the release build makes it
# (cmake --workflow --preset package); from any other build cpack refuses,
# so no tarball carries the release's name and a library with the assertion
# in. Debian's packages come from debian/, through dpkg-buildpackage.
set(CPACK_PACKAGE_VENDOR "the msgbuffer authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "")

# What msgbuffer_cpack.cmake, read by cpack, needs to know of this build.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT MSGBUFFER_SANITIZE AND NOT MSGBUFFER_COVERAGE)
    set(CPACK_MSGBUFFER_RELEASE_BUILD ON)
else()
    set(CPACK_MSGBUFFER_RELEASE_BUILD OFF)
endif()
set(CPACK_MSGBUFFER_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/msgbuffer_cpack.cmake)
# Byte for byte the same from two builds of one commit.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/msgbuffer_cpack_dates.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/msgbuffer_cpack_dates.cmake)

include(CPack)
