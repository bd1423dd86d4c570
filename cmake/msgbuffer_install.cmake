# SPDX-License-Identifier: MIT
# Installs the demo, the header, the library, a CMake package, a pkg-config
# file and the manual pages. Included only when MSGBUFFER_INSTALL is on.
include(CMakePackageConfigHelpers)

set(MSGBUFFER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/msgbuffer)

# A shared build's program finds the library beside it, wherever the prefix
# is: its run path is relative to the program itself. Installed where the
# system looks anyway (/usr/lib/<triplet> for a package), it needs none.
if(BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(msgbuffer_rpath "${CMAKE_INSTALL_LIBDIR}")
    else()
        file(RELATIVE_PATH msgbuffer_bin_to_lib
            "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
        set(msgbuffer_rpath "$ORIGIN/${msgbuffer_bin_to_lib}")
    endif()
    set_target_properties(msgbuffer_demo PROPERTIES INSTALL_RPATH "${msgbuffer_rpath}")
endif()

# A shared and a static build can be installed into one prefix, as the
# Debian packages are: each kind has its own targets file, and
# msgbufferConfig.cmake picks one (the shared library unless the caller asks
# for COMPONENTS static).
if(BUILD_SHARED_LIBS)
    set(MSGBUFFER_LIBRARY_KIND shared)
else()
    set(MSGBUFFER_LIBRARY_KIND static)
endif()

install(TARGETS msgbuffer EXPORT msgbufferTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS msgbuffer_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT msgbufferTargets
    FILE msgbuffer-${MSGBUFFER_LIBRARY_KIND}-targets.cmake
    NAMESPACE msgbuffer::
    DESTINATION ${MSGBUFFER_CMAKE_DIR})
configure_package_config_file(cmake/msgbufferConfig.cmake.in
    ${PROJECT_BINARY_DIR}/msgbufferConfig.cmake
    INSTALL_DESTINATION ${MSGBUFFER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/msgbufferConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/msgbufferConfig.cmake
    ${PROJECT_BINARY_DIR}/msgbufferConfigVersion.cmake
    DESTINATION ${MSGBUFFER_CMAKE_DIR})

# The pkg-config file names its prefix as the install gives it, absolute, so
# that pkgconf recognises a system install's /usr/include and
# /usr/lib/<triplet> and leaves them out of a consumer's flags. It is written
# at install time, when cmake --install --prefix has said where. A tree made
# to be unpacked anywhere (the tarball) sets MSGBUFFER_RELOCATABLE_PC, and
# its file then finds the prefix from where it lies.
option(MSGBUFFER_RELOCATABLE_PC "msgbuffer.pc finds its prefix from where it lies (for a relocatable tree)" OFF)
if(MSGBUFFER_RELOCATABLE_PC)
    file(RELATIVE_PATH msgbuffer_pc_to_prefix
        "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    set(MSGBUFFER_PC_PREFIX "\${pcfiledir}/${msgbuffer_pc_to_prefix}")
else()
    set(MSGBUFFER_PC_PREFIX "@MSGBUFFER_PC_PREFIX@") # filled in at install time
endif()
configure_file(cmake/msgbuffer.pc.in ${PROJECT_BINARY_DIR}/msgbuffer.pc.in @ONLY)
install(CODE "
    set(MSGBUFFER_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/msgbuffer.pc.in\" \"${PROJECT_BINARY_DIR}/msgbuffer.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/msgbuffer.pc\")")

install(FILES ${MSGBUFFER_MAN_DIR}/man1/msgbuffer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MSGBUFFER_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES LICENSE docs/cpp.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
