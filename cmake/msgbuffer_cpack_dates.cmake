# SPDX-License-Identifier: MIT
# Run by cpack around the tarball (CPACK_PRE_BUILD_SCRIPTS and
# CPACK_POST_BUILD_SCRIPTS), so that two builds of one commit give the same
# bytes: every staged file, link and directory takes the source's date
# (msgbuffer_date.cmake) instead of the build's, and the gzip header's time,
# which cpack sets to the moment of packing, is cleared as gzip -n leaves it.
if(CPACK_PACKAGE_FILES)
    foreach(package IN LISTS CPACK_PACKAGE_FILES)
        # Bytes 4 to 7 of a gzip header are its time; 0 means none (RFC 1952).
        execute_process(COMMAND sh -c "printf '\\000\\000\\000\\000' | dd of=\"$1\" bs=1 seek=4 count=4 conv=notrunc 2>/dev/null"
            sh "${package}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "msgbuffer: could not clear the time in ${package}'s gzip header")
        endif()
    endforeach()
else()
    # Read now, as the pages' date is at build time: a new commit redates
    # the tarball without a new configure.
    set(MSGBUFFER_DATE_SOURCE_DIR ${CPACK_MSGBUFFER_SOURCE_DIR})
    include(${CPACK_MSGBUFFER_SOURCE_DIR}/cmake/msgbuffer_date.cmake)
    set(ENV{SOURCE_DATE_EPOCH} "${MSGBUFFER_SOURCE_DATE_EPOCH}")
    string(TIMESTAMP stamp "%Y%m%d%H%M.%S" UTC)
    file(GLOB_RECURSE staged LIST_DIRECTORIES TRUE "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
    # touch -t reads local time; -h dates a link itself, not what it points to.
    execute_process(COMMAND env TZ=UTC touch -h -t ${stamp} ${staged} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "msgbuffer: could not date the staged files")
    endif()
endif()
