# SPDX-License-Identifier: Apache-2.0
# Debian's build flags, as dpkg-buildflags gives them (DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_APPEND
# apply): fortified C library calls, the stack protector and read-only relocations, and the tool
# built and linked as a position-independent executable.
find_program(VMANGLE_DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags REQUIRED)
foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # -ffile-prefix-map names the directory that dpkg-buildflags runs in.
  execute_process(COMMAND ${VMANGLE_DPKG_BUILDFLAGS_EXECUTABLE} --get ${_kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(VMANGLE_DPKG_${_kind} UNIX_COMMAND "${_flags}")
endforeach()
message(STATUS "dpkg-buildflags: CPPFLAGS ${VMANGLE_DPKG_CPPFLAGS}; CXXFLAGS ${VMANGLE_DPKG_CXXFLAGS}; "
               "LDFLAGS ${VMANGLE_DPKG_LDFLAGS}")
add_compile_options(${VMANGLE_DPKG_CPPFLAGS}
  "$<$<COMPILE_LANGUAGE:C>:${VMANGLE_DPKG_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${VMANGLE_DPKG_CXXFLAGS}>")
add_link_options(${VMANGLE_DPKG_LDFLAGS})

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
