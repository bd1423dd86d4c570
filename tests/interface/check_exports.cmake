# SPDX-License-Identifier: MIT
# check_exports.cmake - the shared library exports exactly what msgbuffer.h
# declares: each function and the variable msgbuffer, nothing more or less.
#
#   cmake -DNM=... -DLIBRARY=libmsgbuffer.so.1 -DHEADER=msgbuffer.h -P check_exports.cmake
file(STRINGS ${HEADER} prototypes REGEX "^(MSGBUFFER_NODISCARD )?[a-z].*[ *]buff_[a-z_]*\\(")
string(REGEX MATCHALL "buff_[a-z_]*\\(" declared "${prototypes}")
string(REPLACE "(" "" declared "${declared}")
list(APPEND declared msgbuffer)
list(SORT declared)

execute_process(COMMAND ${NM} --dynamic --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
    if(line MATCHES " ([A-Za-z]) ([^ ]+)$")
        list(APPEND exported ${CMAKE_MATCH_2})
    endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL declared)
    message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nbut msgbuffer.h declares\n  ${declared}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY}: exports the ${count} names msgbuffer.h declares")
