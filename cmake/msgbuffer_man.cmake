# SPDX-License-Identifier: MIT
# The manual pages, with the project's version filled in, laid out under
# ${MSGBUFFER_MAN_DIR} as they install: man1/msgbuffer.1, man3/msgbuffer.3,
# and for each function a link to msgbuffer(3), so that man 3 buff_push finds
# it. Links rather than .so pages: mandoc(1) finds .so fragile, and a link
# lets man-db and mandoc find the page by either name.
set(MSGBUFFER_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(MSGBUFFER_MAN_FUNCTIONS buff_push buff_pop buff_count buff_freeall buff_pop_head buff_push_head)

configure_file(man/msgbuffer.1.in ${MSGBUFFER_MAN_DIR}/man1/msgbuffer.1 @ONLY)
configure_file(man/msgbuffer.3.in ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3 @ONLY)
set(MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/msgbuffer.3)
foreach(name IN LISTS MSGBUFFER_MAN_FUNCTIONS)
    file(CREATE_LINK msgbuffer.3 ${MSGBUFFER_MAN_DIR}/man3/${name}.3 SYMBOLIC)
    list(APPEND MSGBUFFER_MAN3_PAGES ${MSGBUFFER_MAN_DIR}/man3/${name}.3)
endforeach()
