# SPDX-License-Identifier: MIT
# Read by cpack before it packs: only the release build makes the tarball.
if(NOT CPACK_MSGBUFFER_RELEASE_BUILD)
    # Short enough that cmake prints it on one line.
    message(FATAL_ERROR "msgbuffer: not the release build: cmake --workflow --preset package")
endif()
