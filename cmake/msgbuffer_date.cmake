# SPDX-License-Identifier: MIT
# The date this source tree stands for, as SOURCE_DATE_EPOCH: the caller's
# SOURCE_DATE_EPOCH when set (dpkg-buildpackage sets it from
# debian/changelog), otherwise the time of the checked-out commit, otherwise
# the date of the newest release in CHANGELOG.md. The manual pages' date and
# the tarball's file times come from it, so two builds of one commit match.
# It is read when the pages and the tarball are made, by scripts that cmake
# -P and cpack run, so that a new commit redates them without a new configure.
#
# Needs MSGBUFFER_DATE_SOURCE_DIR, the source tree. Sets
# MSGBUFFER_SOURCE_DATE_EPOCH (seconds) and MSGBUFFER_DATE (YYYY-MM-DD).

# Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
function(msgbuffer_days_from_civil out year month day)
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} - 1")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR yoe "${year} - ${era} * 400")
    if(month GREATER 2)
        math(EXPR mp "${month} - 3")
    else()
        math(EXPR mp "${month} + 9")
    endif()
    math(EXPR doy "(153 * ${mp} + 2) / 5 + ${day} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR days "${era} * 146097 + ${doe} - 719468")
    set(${out} ${days} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(MSGBUFFER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    set(msgbuffer_date_from "SOURCE_DATE_EPOCH")
else()
    set(MSGBUFFER_SOURCE_DATE_EPOCH "")
    find_program(MSGBUFFER_GIT git)
    if(MSGBUFFER_GIT)
        # Only msgbuffer's own repository: vendored, the commit would be the parent's.
        execute_process(COMMAND ${MSGBUFFER_GIT} rev-parse --show-toplevel
            WORKING_DIRECTORY ${MSGBUFFER_DATE_SOURCE_DIR} OUTPUT_VARIABLE msgbuffer_git_top
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE msgbuffer_git_status)
        if(msgbuffer_git_status EQUAL 0)
            get_filename_component(msgbuffer_git_top "${msgbuffer_git_top}" REALPATH)
            get_filename_component(msgbuffer_source_real "${MSGBUFFER_DATE_SOURCE_DIR}" REALPATH)
        endif()
        if(msgbuffer_git_status EQUAL 0 AND msgbuffer_git_top STREQUAL msgbuffer_source_real)
            execute_process(COMMAND ${MSGBUFFER_GIT} log -1 --format=%ct
                WORKING_DIRECTORY ${MSGBUFFER_DATE_SOURCE_DIR} OUTPUT_VARIABLE MSGBUFFER_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            set(msgbuffer_date_from "the commit")
        endif()
    endif()
    if(NOT MSGBUFFER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        file(STRINGS ${MSGBUFFER_DATE_SOURCE_DIR}/CHANGELOG.md msgbuffer_release_line
            REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+ - [0-9]+-[0-9]+-[0-9]+" LIMIT_COUNT 1)
        if(NOT msgbuffer_release_line MATCHES " - ([0-9]+)-0?([0-9]+)-0?([0-9]+)")
            message(FATAL_ERROR "CHANGELOG.md names no release date, and SOURCE_DATE_EPOCH is not set")
        endif()
        msgbuffer_days_from_civil(msgbuffer_days ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
        math(EXPR MSGBUFFER_SOURCE_DATE_EPOCH "${msgbuffer_days} * 86400")
        set(msgbuffer_date_from "the newest release in CHANGELOG.md")
    endif()
endif()

# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when it is set.
set(msgbuffer_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${MSGBUFFER_SOURCE_DATE_EPOCH}")
string(TIMESTAMP MSGBUFFER_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${msgbuffer_saved_epoch}")
set(MSGBUFFER_DATE_FROM "${msgbuffer_date_from}")
