# SPDX-License-Identifier: MIT
# cmake -DIN=compile_commands.json -DOUT=dir/compile_commands.json -P scripts/one-command-a-file.cmake
#
# Writes a compile database with the first command of each file only, for
# clang-tidy, which checks a file once for every command that compiles it:
# the test programs compile the library's files, and some of their own,
# several times over, with flags that change nothing it checks.
cmake_minimum_required(VERSION 3.19)
file(READ "${IN}" database)
string(JSON count LENGTH "${database}")
set(seen "")
set(entries "")
if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON file GET "${database}" ${i} file)
        if(NOT file IN_LIST seen)
            list(APPEND seen "${file}")
            string(JSON entry GET "${database}" ${i})
            string(APPEND entries "${separator}${entry}")
            set(separator ",\n")
        endif()
    endforeach()
endif()
file(WRITE "${OUT}" "[\n${entries}\n]\n")
