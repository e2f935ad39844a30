# SPDX-License-Identifier: Apache-2.0
# Generates the build for Solaris with Developer Studio (studio-toolchain.cmake, nothing is compiled)
# and reads the flags it gives: the library and its key table compiled without exceptions and with
# -mt, linked with -mt and libc, since CC -G names no library; the tool compiled and linked with -mt.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DJAVA_HOME=...] -P studio_flags_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
if(JAVA_HOME)
  set(ENV{JAVA_HOME} ${JAVA_HOME})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G "Unix Makefiles" -Wno-dev
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/tests/solaris/studio-toolchain.cmake
    -DCMAKE_HAVE_LIBC_PTHREAD=1 -DVMANGLE_BUILD_TESTS=OFF -DVMANGLE_BUILD_BENCH=OFF -DVMANGLE_BUILD_FUZZ=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring for Solaris with Developer Studio failed:\n${out}")
endif()

set(failed FALSE)
# expect(FILE WHAT FLAG...): each FLAG is a word of the line of FILE that starts with WHAT.
function(expect file what)
  file(STRINGS ${WORK_DIR}/${file} lines REGEX "^${what}")
  foreach(flag IN LISTS ARGN)
    string(REGEX REPLACE "([][+.*^$()|?\\\\])" "\\\\\\1" pattern "${flag}")
    if(NOT lines MATCHES "(^| )${pattern}( |$)")
      message(SEND_ERROR "${file}: no ${flag} in: ${lines}")
    endif()
  endforeach()
endfunction()

set(lib src/common/libVmangle/CMakeFiles)
set(tool src/tools/CMakeFiles)
expect(${lib}/Vmangle.dir/flags.make CXX_FLAGS -features=no%except -mt -xldscope=hidden)
expect(${lib}/vmangle_keytable.dir/flags.make CXX_FLAGS -features=no%except -mt -xldscope=hidden)
expect(${lib}/Vmangle.dir/link.txt "" -mt -lc -G)
expect(${tool}/vmangle_objects.dir/flags.make CXX_FLAGS -mt)
expect(${tool}/vmangle.dir/link.txt "" -mt)
expect(${tool}/vmangle_install.dir/link.txt "" -mt)
file(REMOVE_RECURSE ${WORK_DIR})
