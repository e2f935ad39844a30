# SPDX-License-Identifier: Apache-2.0
# Install rules, the exported CMake package, the pkg-config file and the .deb / .tar.gz packages.
include(CMakePackageConfigHelpers)

set(VMANGLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vmangle)
set(VMANGLE_SUMMARY "MD5 digest lines for text files and keyed mangling of short strings")

install(TARGETS Vmangle EXPORT VmangleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS vmangle EXPORT VmangleTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

install(FILES ${PROJECT_SOURCE_DIR}/src/common/include/vmangle.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(EXISTS ${PROJECT_SOURCE_DIR}/src/common/include/vmangle_jni.h)
  install(FILES ${PROJECT_SOURCE_DIR}/src/common/include/vmangle_jni.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()

if(TARGET vmangle_java)
  include(UseJava)
  install_jar(vmangle_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT Runtime)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/src/tools/vmangle/vmangle.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/src/tools/vmangle/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vmangle COMPONENT Runtime)

install(EXPORT VmangleTargets
  NAMESPACE Vmangle::
  DESTINATION ${VMANGLE_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VmangleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VmangleConfig.cmake
  INSTALL_DESTINATION ${VMANGLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VmangleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/VmangleConfig.cmake
    ${PROJECT_BINARY_DIR}/VmangleConfigVersion.cmake
  DESTINATION ${VMANGLE_CMAKE_DIR}
  COMPONENT Development)

# The .pc file finds the prefix from its own place, so that an unpacked .tar.gz or an install with
# `cmake --install --prefix` works without editing it.
set(VMANGLE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VMANGLE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VMANGLE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VMANGLE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _vmangle_pc_up /prefix/${VMANGLE_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" _vmangle_pc_up "${_vmangle_pc_up}")
  set(VMANGLE_PC_PREFIX "\${pcfiledir}/${_vmangle_pc_up}")
  set(VMANGLE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VMANGLE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vmangle.pc.in ${PROJECT_BINARY_DIR}/vmangle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vmangle.pc
  DESTINATION ${VMANGLE_PKGCONFIG_DIR} COMPONENT Development)

set(CPACK_PACKAGE_NAME vmangle)
set(CPACK_PACKAGE_VENDOR "libVmangle developers")
set(CPACK_PACKAGE_CONTACT "libVmangle developers <vmangle@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VMANGLE_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
    "libVmangle is a C-ABI shared library with an MD5 engine and keyed finalisations, digest lines that \
protect text files against change, and a keyed mangling of short strings into 128 hex characters and \
back. The package holds the library, its C headers, the Java class's jar, the vmangle tool and its \
manual page.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
