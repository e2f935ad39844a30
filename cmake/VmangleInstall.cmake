# SPDX-License-Identifier: Apache-2.0
# Install rules, the exported CMake package, the pkg-config file and the .deb / .tar.gz packages.
include(CMakePackageConfigHelpers)

set(VMANGLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vmangle)
set(VMANGLE_SUMMARY "MD5 digest lines for text files and keyed mangling of short strings")
set(VMANGLE_CONTACT "libVmangle developers <vmangle@example.org>")

# One component per Debian package: Library (the shared library and its SONAME link), Development,
# Tool and Java.
set(VMANGLE_PACKAGES
  Library libvmangle${PROJECT_VERSION_MAJOR}
  Development libvmangle-dev
  Tool vmangle
  Java libvmangle-java)

# vmangle_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed the Debian way: best compression, and no
# name or time stamp in the header, so that equal sources give equal bytes.
set(VMANGLE_GZIPPED "")
function(vmangle_gzip source output)
  find_program(VMANGLE_GZIP gzip REQUIRED)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${VMANGLE_GZIP} -9nf ${plain}
    DEPENDS ${source}
    VERBATIM)
  set(VMANGLE_GZIPPED ${VMANGLE_GZIPPED} ${output} PARENT_SCOPE)
endfunction()

install(TARGETS Vmangle EXPORT VmangleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library NAMELINK_COMPONENT Development)
# The tool's target has a file of its own, which comes with the tool: the development package's
# CMake package holds the library alone.
install(TARGETS vmangle_install EXPORT VmangleToolTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)

install(FILES ${PROJECT_SOURCE_DIR}/src/common/include/vmangle.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(EXISTS ${PROJECT_SOURCE_DIR}/src/common/include/vmangle_jni.h)
  install(FILES ${PROJECT_SOURCE_DIR}/src/common/include/vmangle_jni.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()

if(TARGET vmangle_java)
  include(UseJava)
  # vmangle-VERSION.jar and the vmangle.jar link.
  install_jar(vmangle_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT Java)
  # The JVMs look for System.loadLibrary's libVmangle.so in LIBDIR/jni (Debian's
  # /usr/lib/<triplet>/jni); the link there needs no development package.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/jni ${PROJECT_BINARY_DIR}/maven)
  file(CREATE_LINK ../libVmangle.so.${PROJECT_VERSION_MAJOR} ${PROJECT_BINARY_DIR}/jni/libVmangle.so SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/jni/libVmangle.so
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/jni COMPONENT Java)
  # A Maven repository layout, as Debian keeps in /usr/share/maven-repo: the pom, a link to the jar,
  # and the Javadoc and sources jars.
  set(_maven_dir ${CMAKE_INSTALL_DATADIR}/maven-repo/zorv/common/vmangle/${PROJECT_VERSION})
  set(_stem vmangle-${PROJECT_VERSION})
  file(CREATE_LINK ../../../../../java/${_stem}.jar ${PROJECT_BINARY_DIR}/maven/${_stem}.jar SYMBOLIC)
  install(FILES
      $<TARGET_PROPERTY:vmangle_java_docs,VMANGLE_POM>
      ${PROJECT_BINARY_DIR}/maven/${_stem}.jar
      $<TARGET_PROPERTY:vmangle_java_docs,VMANGLE_JAVADOC_JAR>
      $<TARGET_PROPERTY:vmangle_java_docs,VMANGLE_SOURCES_JAR>
    DESTINATION ${_maven_dir} COMPONENT Java)
endif()

# Solaris' man reads no compressed pages.
set(_vmangle_man ${PROJECT_SOURCE_DIR}/src/tools/vmangle/vmangle.1)
if(CMAKE_SYSTEM_NAME STREQUAL "SunOS")
  install(FILES ${_vmangle_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
else()
  vmangle_gzip(${_vmangle_man} ${PROJECT_BINARY_DIR}/man/vmangle.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/vmangle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/src/tools/vmangle/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vmangle COMPONENT Tool)

install(EXPORT VmangleTargets
  NAMESPACE Vmangle::
  DESTINATION ${VMANGLE_CMAKE_DIR}
  COMPONENT Development)
install(EXPORT VmangleToolTargets
  NAMESPACE Vmangle::
  DESTINATION ${VMANGLE_CMAKE_DIR}
  COMPONENT Tool)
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

if(VMANGLE_DEB_PACKAGES)
  # Each package's copyright file (machine-readable, pointing to the common licence), its changelog
  # and its lintian overrides, each with its reason.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
  vmangle_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  set(_packages ${VMANGLE_PACKAGES})
  while(_packages)
    list(POP_FRONT _packages _component _package)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${_package}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${_component})
  endwhile()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Library)
endif()
add_custom_target(vmangle_gzipped ALL DEPENDS ${VMANGLE_GZIPPED})

# The binaries look for the key file under the prefix they were built for, so a package holds them
# there or not at all.
cmake_path(SET _vmangle_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
if(DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
  cmake_path(SET _vmangle_packaging_prefix NORMALIZE "${CPACK_PACKAGING_INSTALL_PREFIX}/")
  if(NOT _vmangle_packaging_prefix STREQUAL _vmangle_prefix)
    message(FATAL_ERROR "CPACK_PACKAGING_INSTALL_PREFIX (${CPACK_PACKAGING_INSTALL_PREFIX}) differs from "
      "CMAKE_INSTALL_PREFIX (${CMAKE_INSTALL_PREFIX}), which the key-file path "
      "${VMANGLE_DEFAULT_KEY_FILE} was compiled for: configure with -DCMAKE_INSTALL_PREFIX= instead "
      "(the package preset builds for /usr)")
  endif()
endif()

set(CPACK_PACKAGE_NAME vmangle)
set(CPACK_PACKAGE_VENDOR "libVmangle developers")
set(CPACK_PACKAGE_CONTACT "${VMANGLE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian packages come from a build for them (the package preset), the .tar.gz from any other.
if(VMANGLE_DEB_PACKAGES)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_STRIP_FILES ON)
# The checks on the packaging prefix that only CPack can make (cpack -D ...) and the per-generator
# settings.
configure_file(${CMAKE_CURRENT_LIST_DIR}/VmangleCPackOptions.cmake.in
  ${PROJECT_BINARY_DIR}/VmangleCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/VmangleCPackOptions.cmake)

# The Debian packages, one per component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VMANGLE_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE vmangle)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each component's staging directory: the tool's library is in the one beside.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../Library${CMAKE_INSTALL_FULL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_lib libvmangle${PROJECT_VERSION_MAJOR})
# Each package's description starts with its own synopsis line.
set(_synopsis "MD5 digest lines and keyed string mangling")
set(_same_lib "${_lib} (= ${VMANGLE_DEB_VERSION})")
set(_packages ${VMANGLE_PACKAGES})
while(_packages)
  list(POP_FRONT _packages _component _package)
  string(TOUPPER ${_component} _c)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${_package})
endwhile()
set(CPACK_COMPONENTS_ALL Library Development Tool Java)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# dpkg-gensymbols' symbols file, with the version that brought each name: dpkg-shlibdeps gives
# programs the dependency on the oldest library that has what they use.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${_lib}.symbols ${PROJECT_BINARY_DIR}/debian/symbols COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# CPack also writes postinst and postrm scripts that run ldconfig; the dpkg trigger above does that.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/drop-ldconfig-scripts.cmake)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "${_synopsis} - shared library
libVmangle is a C-ABI shared library with an MD5 engine (RFC 1321) and two
keyed finalisations, digest lines that protect text files against change,
and a keyed mangling of short strings into 128 hexadecimal characters and
back.

This package holds the shared library. It reads its key table from
${VMANGLE_DEFAULT_KEY_FILE} or the file named by VMANGLE_KEY_FILE.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_same_lib}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${_synopsis} - development files
libVmangle is a C-ABI shared library with an MD5 engine, digest lines for
text files and a keyed mangling of short strings.

This package holds the C headers, the link to the library, the pkg-config
file vmangle.pc and the CMake package Vmangle: find_package(Vmangle) gives
the target Vmangle::Vmangle.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${_same_lib}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${_synopsis} - command-line tool
The vmangle tool gives the shell what libVmangle gives programs: it mangles
and unmangles short strings, signs and verifies text files with digest lines,
and makes and checks key tables.")

set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "${_same_lib}")
set(CPACK_COMPONENT_JAVA_DESCRIPTION "${_synopsis} - Java binding
The class zorv.common.server.VMangle mangles short strings into 128
hexadecimal characters and back through the native library libVmangle, which
the JVM finds through the link in its jni directory.

This package holds the jar, its Javadoc and sources jars and its Maven
description.")

include(CPack)
