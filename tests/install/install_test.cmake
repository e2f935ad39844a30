# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a fresh prefix, moves the prefix elsewhere, and builds and runs a small C
# consumer against it twice: with find_package(Vmangle) and with pkg-config.
# cmake -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR= -DKEY_FILE= -DC_COMPILER= -DC_FLAGS= -DLINKER_FLAGS=
#       -DGENERATOR= -DVERSION= -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DDATADIR= -DMANDIR= -DDOCDIR=
#       -DWITH_JAR= -P install_test.cmake

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged)
# Users unpack trees anywhere: nothing may point back to where it was installed.
file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)

set(expected
  ${BINDIR}/vmangle
  ${LIBDIR}/libVmangle.so
  ${LIBDIR}/libVmangle.so.${VERSION}
  ${INCLUDEDIR}/vmangle.h
  ${INCLUDEDIR}/vmangle_jni.h
  ${MANDIR}/man1/vmangle.1.gz
  ${LIBDIR}/cmake/Vmangle/VmangleConfig.cmake
  ${LIBDIR}/cmake/Vmangle/VmangleConfigVersion.cmake
  ${LIBDIR}/cmake/Vmangle/VmangleTargets.cmake
  ${DATADIR}/cmake/Vmangle/VmangleToolTargets.cmake
  ${LIBDIR}/pkgconfig/vmangle.pc
  ${DOCDIR}/LICENSE)
if(WITH_JAR)
  set(maven ${DATADIR}/maven-repo/zorv/common/vmangle/${VERSION})
  list(APPEND expected ${DATADIR}/java/vmangle.jar ${DATADIR}/java/vmangle-${VERSION}.jar
    ${LIBDIR}/jni/libVmangle.so ${maven}/vmangle-${VERSION}.pom ${maven}/vmangle-${VERSION}.jar
    ${maven}/vmangle-${VERSION}-javadoc.jar ${maven}/vmangle-${VERSION}-sources.jar)
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The published mangled string of "hunter2" under "server" and "db".
file(STRINGS ${SOURCE_DIR}/tests/vectors/vectors.txt vector REGEX "^mangle \"server\" \"db\" \"hunter2\" ")
string(REGEX REPLACE ".* " "" mangled "${vector}")
if(NOT mangled MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "no published vector for hunter2: '${vector}'")
endif()
set(ENV{VMANGLE_KEY_FILE} ${KEY_FILE})

# The installed tool finds the installed library by itself.
run(${prefix}/${BINDIR}/vmangle --version)
if(NOT out MATCHES "^vmangle \\(libVmangle\\) ${VERSION}\nlibrary: ([^\n]*/${LIBDIR}/libVmangle\\.so\\.${VERSION}|\\(not known\\)), libVmangle ${VERSION}\n")
  message(FATAL_ERROR "installed vmangle --version: ${out}")
endif()
run(${prefix}/${BINDIR}/vmangle unmangle server db ${mangled})
if(NOT out STREQUAL "hunter2\n")
  message(FATAL_ERROR "installed vmangle unmangle: ${out}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DTOOL=${prefix}/${BINDIR}/vmangle)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/consumer ${mangled})
message(STATUS "find_package consumer: ${out}")

# The package is compatible within its major version only.
math(EXPR next_major "${VERSION_MAJOR} + 1")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/cmake-next
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DWANT_VERSION=${next_major}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(Vmangle ${next_major}) accepted version ${VERSION}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion vmangle)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config --modversion vmangle: ${out}")
endif()
run(pkg-config --cflags --libs vmangle)
separate_arguments(flags UNIX_COMMAND "${C_FLAGS} ${out} ${LINKER_FLAGS}")
run(${C_COMPILER} ${SOURCE_DIR}/tests/install/consumer/consumer.c ${flags} -o ${WORK_DIR}/pc-consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pc-consumer ${mangled})
message(STATUS "pkg-config consumer: ${out}")
