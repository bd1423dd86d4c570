# SPDX-License-Identifier: MIT
# Read by cpack once per generator: the .deb goes under /usr, the tarball is
# a bare prefix.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
    set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
