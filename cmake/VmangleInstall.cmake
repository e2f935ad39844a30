# SPDX-License-Identifier: Apache-2.0
# Install rules, the exported CMake package, the pkg-config file and the relocatable .tar.gz; debian/
# makes the Debian packages from the same install.
include(CMakePackageConfigHelpers)

set(VMANGLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vmangle)
# The tool's target names bin/vmangle, the same for every architecture: its file lies outside the
# multiarch library directory, so that a cross build's CMake package finds the build machine's tool.
set(VMANGLE_TOOL_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/Vmangle)
set(VMANGLE_SUMMARY "MD5 digest lines for text files and keyed mangling of short strings")
set(VMANGLE_CONTACT "libVmangle developers <vmangle@example.org>")
option(VMANGLE_PKGCONFIG_RELOCATABLE
  "vmangle.pc finds its prefix from its own place; OFF writes the install prefix, as distributions do" ON)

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

# Installs in `dir` (under the prefix unless absolute) the symbolic link `name` to `target`. It is
# made at install time: its target exists only in the installed tree, so a link in the build tree
# would point nowhere.
function(vmangle_install_link target dir name component)
  install(CODE "
    set(_dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${_dir}\")
      set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
    endif()
    set(_link \"\$ENV{DESTDIR}\${_dir}/${name}\")
    message(STATUS \"Installing: \${_link}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${_dir}\")
    file(CREATE_LINK \"${target}\" \"\${_link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_link}\")" COMPONENT ${component})
endfunction()

if(TARGET vmangle_java)
  include(UseJava)
  # vmangle-VERSION.jar and the vmangle.jar link.
  install_jar(vmangle_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT Java)
  # The JVMs look for System.loadLibrary's libVmangle.so in LIBDIR/jni (Debian's
  # /usr/lib/<triplet>/jni); the link there needs no development package.
  vmangle_install_link(../libVmangle.so.${PROJECT_VERSION_MAJOR} ${CMAKE_INSTALL_LIBDIR}/jni libVmangle.so Java)
  # A Maven repository layout, as Debian keeps in /usr/share/maven-repo: the pom, a link to the jar,
  # and the Javadoc and sources jars.
  set(_maven_dir ${CMAKE_INSTALL_DATADIR}/maven-repo/zorv/common/vmangle/${PROJECT_VERSION})
  set(_stem vmangle-${PROJECT_VERSION})
  vmangle_install_link(../../../../../java/${_stem}.jar ${_maven_dir} ${_stem}.jar Java)
  install(FILES
      $<TARGET_PROPERTY:vmangle_java_docs,VMANGLE_POM>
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
  DESTINATION ${VMANGLE_TOOL_CMAKE_DIR}
  COMPONENT Tool)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VmangleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VmangleConfig.cmake
  INSTALL_DESTINATION ${VMANGLE_CMAKE_DIR}
  PATH_VARS VMANGLE_TOOL_CMAKE_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VmangleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/VmangleConfig.cmake
    ${PROJECT_BINARY_DIR}/VmangleConfigVersion.cmake
  DESTINATION ${VMANGLE_CMAKE_DIR}
  COMPONENT Development)

# The .pc file finds the prefix from its own place, so that an unpacked .tar.gz or an install with
# `cmake --install --prefix` works without editing it. A distribution's file names the prefix:
# pkg-config drops -I/usr/include and -L/usr/lib/<triplet> only when spelled so, and a -L that stays
# would put the system's directory before the consumer's own.
set(VMANGLE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(NOT VMANGLE_PKGCONFIG_RELOCATABLE OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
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

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Library)
add_custom_target(vmangle_gzipped ALL DEPENDS ${VMANGLE_GZIPPED})

# The binaries look for the key file under the prefix they were built for, so a package holds them
# there or not at all.
cmake_path(SET _vmangle_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
if(DEFINED CPACK_PACKAGING_INSTALL_PREFIX)
  cmake_path(SET _vmangle_packaging_prefix NORMALIZE "${CPACK_PACKAGING_INSTALL_PREFIX}/")
  if(NOT _vmangle_packaging_prefix STREQUAL _vmangle_prefix)
    message(FATAL_ERROR "CPACK_PACKAGING_INSTALL_PREFIX (${CPACK_PACKAGING_INSTALL_PREFIX}) differs from "
      "CMAKE_INSTALL_PREFIX (${CMAKE_INSTALL_PREFIX}), which the key-file path "
      "${VMANGLE_DEFAULT_KEY_FILE} was compiled for: configure with -DCMAKE_INSTALL_PREFIX= instead")
  endif()
endif()

set(CPACK_PACKAGE_NAME vmangle)
set(CPACK_PACKAGE_VENDOR "libVmangle developers")
set(CPACK_PACKAGE_CONTACT "${VMANGLE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
include(CPack)
