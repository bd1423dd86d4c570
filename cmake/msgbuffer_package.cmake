# SPDX-License-Identifier: MIT
# CPack: a .deb and a .tar.gz holding what cmake --install puts in place.
# Build them from a release build: cmake --workflow --preset package, or
# cpack -G DEB (or -G TGZ) in the build directory.

# The maintainer is a setting: whoever publishes a package puts their own
# name and address here.
set(MSGBUFFER_PACKAGE_MAINTAINER "msgbuffer authors <msgbuffer@maintainers.invalid>" CACHE STRING
    "Maintainer named in the .deb package")

# Name, version and one-line summary come from project().
set(CPACK_PACKAGE_VENDOR "the msgbuffer authors")
if(BUILD_SHARED_LIBS)
    set(msgbuffer_library_kind shared)
else()
    set(msgbuffer_library_kind static)
endif()
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "msgbuffer keeps one process-wide, singly linked buffer of heap strings that\n"
    "can be added to and taken from at either end, so one structure serves as a\n"
    "stack and as a queue. This package holds the C library (${msgbuffer_library_kind}), its header,\n"
    "its CMake package and pkg-config file, the manual pages msgbuffer(1) and\n"
    "msgbuffer(3), and the demonstration program msgbuffer.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${MSGBUFFER_PACKAGE_MAINTAINER}") # the .deb's Maintainer
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)

# The .deb installs under /usr, like any Debian package (cpack reads the
# prefix from msgbuffer_cpack.cmake, per generator); the tarball holds the
# same tree under a directory of its own, to unpack anywhere and use as a
# prefix. The .deb's file name and architecture are Debian's:
# msgbuffer_1.0.0_amd64.deb.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/msgbuffer_cpack.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
