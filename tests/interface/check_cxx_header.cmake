# SPDX-License-Identifier: MIT
# check_cxx_header.cmake - msgbuffer.hpp as C++17 and C++20, with
# -pedantic-errors and warnings as errors: its correct use compiles, and each
# misuse in cxx_header_check.cpp fails for the reason it names; so does the
# header in C++14.
#
#   cmake -DCXX=c++ -DSOURCE_DIR=... -P check_cxx_header.cmake
set(source ${SOURCE_DIR}/tests/interface/cxx_header_check.cpp)
set(flags -pedantic-errors -Wall -Wextra -Wshadow -Wconversion -Werror -I${SOURCE_DIR}/src)
# Each misuse, and a word that the compiler's reason must hold (GCC and clang
# word them differently, but both name it so).
set(misuses
    CHAR_POINTER_PUSH_BACK:deleted CHAR_POINTER_PUSH_FRONT:deleted CHAR_POINTER_BLOCKING_PUSH:deleted
    STRDUP_PUSH:deleted DROPPED_RELEASE:nodiscard DROPPED_PUSH:nodiscard COPY:deleted GLOBAL_BUFF:different.kind)
set(failures "")

foreach(std c++17 c++20)
    execute_process(COMMAND ${CXX} -x c++ -std=${std} ${flags} -c -o /dev/null ${source}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    if(NOT status EQUAL 0)
        list(APPEND failures "${std}: msgbuffer.hpp and its correct use do not compile:\n${out}")
    endif()
    foreach(misuse IN LISTS misuses)
        string(REPLACE ":" ";" misuse "${misuse}")
        list(GET misuse 0 name)
        list(GET misuse 1 reason)
        execute_process(COMMAND ${CXX} -x c++ -std=${std} ${flags} -fsyntax-only -DMSGBUFFER_CHECK_${name} ${source}
            RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
        if(status EQUAL 0)
            list(APPEND failures "${std}: ${name} compiles, and must not")
        elseif(NOT out MATCHES "${reason}")
            list(APPEND failures "${std}: ${name} fails, but not as ${reason}:\n${out}")
        endif()
    endforeach()
    message(STATUS "${std}: checked")
endforeach()

execute_process(COMMAND ${CXX} -x c++ -std=c++14 ${flags} -fsyntax-only ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
if(status EQUAL 0 OR NOT out MATCHES "msgbuffer.hpp is the C\\+\\+17 interface")
    list(APPEND failures "c++14: msgbuffer.hpp does not say that it needs C++17:\n${out}")
endif()

if(failures)
    list(JOIN failures "\n" failures)
    message(FATAL_ERROR "${failures}")
endif()
