# SPDX-License-Identifier: Apache-2.0
# Builds the .tar.gz and, where dpkg-deb exists, the .deb with CPack, and checks what they hold.
# cmake -DBUILD_DIR= -DWORK_DIR= -DVERSION= -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DDATADIR= -DMANDIR=
#       -DWITH_JAR= -P package_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# check_listing(WHAT LISTING PREFIX): every installed file appears in LISTING under PREFIX.
function(check_listing what listing prefix)
  set(files
    ${BINDIR}/vmangle ${LIBDIR}/libVmangle.so ${LIBDIR}/libVmangle.so.${VERSION} ${INCLUDEDIR}/vmangle.h
    ${MANDIR}/man1/vmangle.1 ${LIBDIR}/cmake/Vmangle/VmangleConfig.cmake ${LIBDIR}/pkgconfig/vmangle.pc)
  if(WITH_JAR)
    list(APPEND files ${DATADIR}/java/vmangle.jar)
  endif()
  foreach(f IN LISTS files)
    string(FIND "${listing}" "${prefix}${f}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${what} lacks ${prefix}${f}:\n${listing}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(generators TGZ)
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  list(APPEND generators DEB)
endif()
foreach(g IN LISTS generators)
  run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -G ${g} -B ${WORK_DIR})
endforeach()

file(GLOB tgz ${WORK_DIR}/vmangle-${VERSION}-*.tar.gz)
if(NOT tgz)
  message(FATAL_ERROR "no .tar.gz in ${WORK_DIR}")
endif()
run(${CMAKE_COMMAND} -E tar tf ${tgz})
get_filename_component(top ${tgz} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
check_listing(${tgz} "${out}" "${top}/")

if(DPKG_DEB)
  file(GLOB deb ${WORK_DIR}/vmangle_${VERSION}*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no .deb in ${WORK_DIR}")
  endif()
  run(${DPKG_DEB} --contents ${deb})
  check_listing(${deb} "${out}" "./usr/")
  run(${DPKG_DEB} --field ${deb} Package Version Maintainer Description)
  foreach(field "Package: vmangle" "Version: ${VERSION}" "Maintainer: .*@" "Description: .*digest lines")
    if(NOT out MATCHES "${field}")
      message(FATAL_ERROR "${deb}: no field matching '${field}':\n${out}")
    endif()
  endforeach()
endif()
