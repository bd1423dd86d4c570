# SPDX-License-Identifier: MIT
# The manual pages, with the project's version filled in, laid out under
# ${MSGBUFFER_MAN_DIR} as they install: man1/msgbuffer.1, man3/msgbuffer.3,
# and for each function a link to msgbuffer(3), so that man 3 buff_push finds
# it. Links rather than .so pages: mandoc(1) finds .so fragile, and a link
# lets man-db and mandoc find the page by either name.
set(MSGBUFFER_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# The pages' date is the source's date (msgbuffer_date.cmake), never the build's.
include(${PROJECT_SOURCE_DIR}/cmake/msgbuffer_date.cmake)
# One link for each function the public header declares.
file(STRINGS src/msgbuffer.h msgbuffer_prototypes REGEX "^(MSGBUFFER_NODISCARD )?[a-z].*[ *]buff_[a-z_]*\\(")
string(REGEX MATCHALL "buff_[a-z_]*\\(" msgbuffer_functions "${msgbuffer_prototypes}")
string(REPLACE "(" "" MSGBUFFER_MAN_FUNCTIONS "${msgbuffer_functions}")

configure_file(man/msgbuffer.1.in ${MSGBUFFER_MAN_DIR}/man1/msgbuffer.1 @ONLY)
configure_file(man/msgbuffer.3.in ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3 @ONLY)
set(MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3)
foreach(name IN LISTS MSGBUFFER_MAN_FUNCTIONS)
    file(CREATE_LINK msgbuffer.3 ${MSGBUFFER_MAN_DIR}/man3/${name}.3 SYMBOLIC)
    list(APPEND MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/${name}.3)
endforeach()
