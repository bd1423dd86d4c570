# SPDX-License-Identifier: MIT
# The one test of a build that has no tests: it fails, and says why.
#
#   cmake -DREASON=... -P msgbuffer_no_tests.cmake
# A status line, unlike an error's text, is never wrapped: the hint stays whole.
message(STATUS "msgbuffer: the tests are not built: ${REASON}; install what is missing and configure again")
message(FATAL_ERROR "no tests")
