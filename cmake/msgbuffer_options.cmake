# SPDX-License-Identifier: MIT
# Per-target settings for msgbuffer's own code: warnings, sanitizers, coverage.
# Nothing here touches global flags, so a parent project's targets are left alone.

function(msgbuffer_target_options target)
    # Spelled out so that every compiler and clang-tidy read the same dialect.
    set_target_properties(${target} PROPERTIES
        CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wmissing-declarations
        $<$<BOOL:${MSGBUFFER_WERROR}>:-Werror>)
    if(MSGBUFFER_SANITIZE)
        target_compile_options(${target} PRIVATE
            -fsanitize=${MSGBUFFER_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=${MSGBUFFER_SANITIZE})
    endif()
    if(MSGBUFFER_COVERAGE)
        # Counters updated atomically: the channels' threads would otherwise
        # race on them and leave counts that gcov cannot read (below zero).
        target_compile_options(${target} PRIVATE --coverage -fprofile-update=atomic -O0)
        target_link_options(${target} PRIVATE --coverage)
    endif()
endfunction()
