# SPDX-License-Identifier: MIT
# Run by the build (cmake -P), not by configure: fills in the manual pages'
# version and date, writing a page only when its text changed. Dated here,
# a new commit redates the pages at the next build without a new configure.
#
#   cmake -DMSGBUFFER_DATE_SOURCE_DIR=... -DOUT_DIR=... -DPROJECT_VERSION=... -P msgbuffer_man_pages.cmake
include(${CMAKE_CURRENT_LIST_DIR}/msgbuffer_date.cmake)
configure_file(${MSGBUFFER_DATE_SOURCE_DIR}/man/msgbuffer.1.in ${OUT_DIR}/man1/msgbuffer.1 @ONLY)
configure_file(${MSGBUFFER_DATE_SOURCE_DIR}/man/msgbuffer.3.in ${OUT_DIR}/man3/msgbuffer.3 @ONLY)
configure_file(${MSGBUFFER_DATE_SOURCE_DIR}/man/buff_chan.3.in ${OUT_DIR}/man3/buff_chan.3 @ONLY)
