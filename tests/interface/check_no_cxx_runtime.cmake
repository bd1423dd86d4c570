# SPDX-License-Identifier: MIT
# check_no_cxx_runtime.cmake - fails if the demo or a C consumer needs libstdc++,
# or if the library refers to any symbol of the C++ runtime.
#
#   cmake -DREADELF=... -DNM=... -DPROGRAMS="a;b" -DLIBRARY=lib -P check_no_cxx_runtime.cmake

foreach(program IN LISTS PROGRAMS LIBRARY)
    execute_process(COMMAND ${READELF} --dynamic ${program}
        OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${READELF} failed on ${program}")
    endif()
    if(dynamic MATCHES "NEEDED[^\n]*libstdc\\+\\+")
        message(FATAL_ERROR "${program} needs the C++ runtime:\n${dynamic}")
    endif()
    message(STATUS "${program}: no libstdc++ among its needed libraries")
endforeach()

execute_process(COMMAND ${NM} --undefined-only ${LIBRARY}
    OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
# A shared library's references to glibc (__cxa_finalize among them) are fine.
string(REGEX REPLACE "[^\n]*@GLIBC[^\n]*" "" undefined "${undefined}")
if(undefined MATCHES "(^|[ \n])(_Z|__cxa_|__gxx_personality)[^\n]*")
    message(FATAL_ERROR "${LIBRARY} refers to the C++ runtime: ${CMAKE_MATCH_0}\n${undefined}")
endif()
message(STATUS "${LIBRARY}: no reference to the C++ runtime")
