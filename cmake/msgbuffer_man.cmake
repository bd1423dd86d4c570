# SPDX-License-Identifier: MIT
# The manual pages, with the project's version and the source's date filled
# in, laid out under ${MSGBUFFER_MAN_DIR} as they install: man1/msgbuffer.1,
# man3/msgbuffer.3, man3/buff_chan.3, and for each function a link to its
# page (buff_chan(3) for the channel's, msgbuffer(3) for the rest), so that
# man 3 buff_push finds it. Links rather than .so pages: mandoc(1) finds .so
# fragile, and a link lets man-db and mandoc find the page by either name.
set(MSGBUFFER_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# The pages are made on every build, by a script that reads the date
# (msgbuffer_date.cmake) and rewrites a page only when its text changes: the
# date follows the commit, and a commit never makes configure run again.
# Vendored and not installed, the pages are made only when asked for
# (MSGBUFFER_BUILD_MAN, or the target msgbuffer_man by name).
if(MSGBUFFER_BUILD_MAN OR MSGBUFFER_INSTALL)
    set(msgbuffer_man_all ALL)
endif()
add_custom_target(msgbuffer_man ${msgbuffer_man_all}
    COMMAND ${CMAKE_COMMAND} -DMSGBUFFER_DATE_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${MSGBUFFER_MAN_DIR}
        -DPROJECT_VERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/msgbuffer_man_pages.cmake
    BYPRODUCTS ${MSGBUFFER_MAN_DIR}/man1/msgbuffer.1 ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3
        ${MSGBUFFER_MAN_DIR}/man3/buff_chan.3
    COMMENT "Manual pages msgbuffer(1), msgbuffer(3) and buff_chan(3)"
    VERBATIM)
# One link for each function the public header declares.
file(STRINGS src/msgbuffer.h msgbuffer_prototypes REGEX "^(MSGBUFFER_NODISCARD )?[a-z].*[ *]buff_[a-z_]*\\(")
string(REGEX MATCHALL "buff_[a-z_]*\\(" msgbuffer_functions "${msgbuffer_prototypes}")
string(REPLACE "(" "" MSGBUFFER_MAN_FUNCTIONS "${msgbuffer_functions}")

set(MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3 ${MSGBUFFER_MAN_DIR}/man3/buff_chan.3)
file(MAKE_DIRECTORY ${MSGBUFFER_MAN_DIR}/man1 ${MSGBUFFER_MAN_DIR}/man3)
foreach(name IN LISTS MSGBUFFER_MAN_FUNCTIONS)
    if(name MATCHES "^buff_chan_")
        set(page buff_chan.3)
    else()
        set(page msgbuffer.3)
    endif()
    file(CREATE_LINK ${page} ${MSGBUFFER_MAN_DIR}/man3/${name}.3 SYMBOLIC)
    list(APPEND MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/${name}.3)
endforeach()
