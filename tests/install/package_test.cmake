# SPDX-License-Identifier: Apache-2.0
# Builds the .tar.gz for other systems with CPack and checks what it holds; debian/ makes the Debian
# packages, which have a test of their own.
# cmake -DBUILD_DIR= -DWORK_DIR= -DVERSION= -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DDATADIR= -DMANDIR= -DDOCDIR=
#       -DWITH_JAR= -P package_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -G TGZ -B ${WORK_DIR})

file(GLOB tgz ${WORK_DIR}/vmangle-${VERSION}-*.tar.gz)
if(NOT tgz)
  message(FATAL_ERROR "no .tar.gz in ${WORK_DIR}")
endif()
run(${CMAKE_COMMAND} -E tar tf ${tgz})
get_filename_component(top ${tgz} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")

set(files
  ${BINDIR}/vmangle ${LIBDIR}/libVmangle.so ${LIBDIR}/libVmangle.so.${VERSION} ${INCLUDEDIR}/vmangle.h
  ${MANDIR}/man1/vmangle.1.gz ${LIBDIR}/cmake/Vmangle/VmangleConfig.cmake
  ${DATADIR}/cmake/Vmangle/VmangleToolTargets.cmake ${LIBDIR}/pkgconfig/vmangle.pc ${DOCDIR}/LICENSE)
if(WITH_JAR)
  list(APPEND files ${DATADIR}/java/vmangle-${VERSION}.jar ${DATADIR}/java/vmangle.jar ${LIBDIR}/jni/libVmangle.so)
endif()
foreach(f IN LISTS files)
  string(FIND "${out}" "${top}/${f}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${tgz} lacks ${top}/${f}:\n${out}")
  endif()
endforeach()


# The archive's .pc file finds its prefix from where it is unpacked.
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${tgz})
file(STRINGS ${WORK_DIR}/unpacked/${top}/${LIBDIR}/pkgconfig/vmangle.pc prefix REGEX "^prefix=")
if(NOT prefix MATCHES "^prefix=\\\${pcfiledir}/")
  message(FATAL_ERROR "the .tar.gz's vmangle.pc is not relocatable: ${prefix}")
endif()
