# SPDX-License-Identifier: MIT
# check_header.cmake - msgbuffer.h in every dialect from C89 and C++98 on,
# with -pedantic-errors, and the warnings it gives a caller: a dropped pop or
# try push (C2x, C++17 and later) and a null anchor (every dialect).
#
#   cmake -DCC=cc -DCXX=c++ -DSOURCE_DIR=... -P check_header.cmake
set(source ${SOURCE_DIR}/tests/interface/header_check.c)
set(flags -c -o /dev/null -pedantic-errors -Wall -Wextra -Werror -I${SOURCE_DIR}/src)
set(failures "")

# compiles(<result> <compiler> <language> <std> [-D...]): whether it compiles.
function(compiles result compiler language std)
    execute_process(COMMAND ${compiler} -x ${language} -std=${std} ${flags} ${ARGN} ${source}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    if(status EQUAL 0)
        set(${result} ON PARENT_SCOPE)
    else()
        set(${result} OFF PARENT_SCOPE)
    endif()
    set(compiler_output "${out}" PARENT_SCOPE)
endfunction()

foreach(dialect c:c89 c:c99 c:c11 c:c17 c:c2x c++:c++98 c++:c++11 c++:c++14 c++:c++17 c++:c++20)
    string(REPLACE ":" ";" dialect "${dialect}")
    list(GET dialect 0 language)
    list(GET dialect 1 std)
    if(language STREQUAL "c")
        set(compiler ${CC})
    else()
        set(compiler ${CXX})
    endif()
    set(nodiscard OFF)
    if(std MATCHES "^(c2x|c\\+\\+17|c\\+\\+20)$")
        set(nodiscard ON)
    endif()

    compiles(ok ${compiler} ${language} ${std})
    if(NOT ok)
        list(APPEND failures "${std}: the header and its correct use do not compile:\n${compiler_output}")
    endif()
    # A dropped result of a pop, of a try push and of a channel's push (C99 on).
    set(drops DROPPED:buff_pop_r DROPPED_TRY_PUSH:buff_try_push_q)
    if(NOT std STREQUAL "c89")
        list(APPEND drops DROPPED_CHAN_PUSH:buff_chan_push)
    endif()
    foreach(drop IN LISTS drops)
        string(REPLACE ":" ";" drop "${drop}")
        list(GET drop 0 macro)
        list(GET drop 1 function)
        compiles(ok ${compiler} ${language} ${std} -DMSGBUFFER_CHECK_${macro})
        if(nodiscard AND ok)
            list(APPEND failures "${std}: a dropped ${function} result compiles without a warning")
        elseif(nodiscard AND NOT compiler_output MATCHES "nodiscard")
            list(APPEND failures "${std}: a dropped ${function} result fails, but not for nodiscard:\n${compiler_output}")
        elseif(NOT nodiscard AND NOT ok)
            list(APPEND failures
                "${std}: a dropped ${function} result fails where no cast-silenced attribute exists:\n${compiler_output}")
        endif()
    endforeach()
    compiles(ok ${compiler} ${language} ${std} -DMSGBUFFER_CHECK_NULL_ANCHOR)
    if(ok OR NOT compiler_output MATCHES "non-?null")
        list(APPEND failures "${std}: buff_push_r(NULL, msg) does not warn of a null anchor:\n${compiler_output}")
    endif()
    message(STATUS "${std}: checked")
endforeach()

if(failures)
    list(JOIN failures "\n" failures)
    message(FATAL_ERROR "${failures}")
endif()
