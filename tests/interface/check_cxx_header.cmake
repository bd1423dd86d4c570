# SPDX-License-Identifier: MIT
# check_cxx_header.cmake - msgbuffer.hpp as C++17 and C++20, with
# -pedantic-errors and warnings as errors: its correct use compiles, and each
# misuse in cxx_header_check.cpp fails for the reason it names; the correct
# use compiles without exceptions too; and the header in C++14 gives one
# error, its own.
#
#   cmake -DCXX=c++ -DSOURCE_DIR=... -DWORK_DIR=... -P check_cxx_header.cmake
set(source ${SOURCE_DIR}/tests/interface/cxx_header_check.cpp)
set(flags -pedantic-errors -Wall -Wextra -Wshadow -Wconversion -Werror -I${SOURCE_DIR}/src)
# Each misuse, and a word that the compiler's reason must hold (GCC and clang
# word them differently, but both name it so).
set(misuses
    CHAR_POINTER_PUSH_BACK:deleted CHAR_POINTER_PUSH_FRONT:deleted CHAR_POINTER_BLOCKING_PUSH:deleted
    STRDUP_PUSH:deleted DROPPED_RELEASE:nodiscard DROPPED_PUSH:nodiscard COPY:deleted GLOBAL_BUFF:different.kind
    CHAR_POINTER_TRY_PUSH:deleted DROPPED_STATUS:nodiscard DROPPED_TRY_PUSH_Q:nodiscard DROPPED_CHAN_PUSH:nodiscard
    DROPPED_LIMIT:nodiscard)
set(failures "")

foreach(std c++17 c++20)
    execute_process(COMMAND ${CXX} -x c++ -std=${std} ${flags} -c -o /dev/null ${source}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    if(NOT status EQUAL 0)
        list(APPEND failures "${std}: msgbuffer.hpp and its correct use do not compile:\n${out}")
    endif()
    execute_process(COMMAND ${CXX} -x c++ -std=${std} ${flags} -fno-exceptions -fsyntax-only ${source}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    if(NOT status EQUAL 0)
        list(APPEND failures "${std}: msgbuffer.hpp does not compile with -fno-exceptions:\n${out}")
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

# The header alone, so that every error counted is the header's.
file(WRITE ${WORK_DIR}/only_the_header.cpp "#include \"msgbuffer.hpp\"\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX} -x c++ -std=c++14 ${flags} -fsyntax-only ${WORK_DIR}/only_the_header.cpp
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors error_count)
if(status EQUAL 0 OR NOT out MATCHES "msgbuffer.hpp is the C\\+\\+17 interface")
    list(APPEND failures "c++14: msgbuffer.hpp does not say that it needs C++17:\n${out}")
elseif(NOT error_count EQUAL 1)
    list(APPEND failures "c++14: msgbuffer.hpp gives ${error_count} errors, not its one:\n${out}")
endif()

if(failures)
    list(JOIN failures "\n" failures)
    message(FATAL_ERROR "${failures}")
endif()
