# SPDX-License-Identifier: Apache-2.0
# Configure checks for the C library extensions that the library and the tool use where they exist.
# Each has a portable fallback; VMANGLE_PORTABLE_ONLY forces every fallback, so that a Linux build
# tests the code that the target platform runs.
include(CheckSymbolExists)

option(VMANGLE_PORTABLE_ONLY "Use the portable fallback for every C library extension" OFF)

# Triples of result variable, symbol (a function or a macro) and header.
set(VMANGLE_EXTENSIONS
  VMANGLE_HAVE_SECURE_GETENV secure_getenv stdlib.h
  VMANGLE_HAVE_ISSETUGID issetugid unistd.h
  VMANGLE_HAVE_GETRANDOM getrandom sys/random.h
  VMANGLE_HAVE_FPURGE __fpurge stdio_ext.h
  VMANGLE_HAVE_MADV_DONTDUMP MADV_DONTDUMP sys/mman.h
  VMANGLE_HAVE_PRCTL prctl sys/prctl.h
  VMANGLE_HAVE_O_CLOEXEC O_CLOEXEC fcntl.h
  VMANGLE_HAVE_STRNLEN strnlen string.h
  VMANGLE_HAVE_MEMRCHR memrchr string.h
  VMANGLE_HAVE_FSETXATTR fsetxattr sys/xattr.h
  VMANGLE_HAVE_FACL facl sys/acl.h
  VMANGLE_HAVE_UNSHARE unshare sched.h
  VMANGLE_HAVE_DLADDR dladdr dlfcn.h
  VMANGLE_HAVE_LINKAT linkat unistd.h)

# The checks see what the sources see: g++ defines _GNU_SOURCE on Linux; on Solaris __EXTENSIONS__
# shows the interfaces beyond the standards.
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
if(CMAKE_SYSTEM_NAME STREQUAL "SunOS")
  list(APPEND CMAKE_REQUIRED_DEFINITIONS -D__EXTENSIONS__)
endif()
set(CMAKE_REQUIRED_QUIET ON)
set(_vmangle_found)
while(VMANGLE_EXTENSIONS)
  list(POP_FRONT VMANGLE_EXTENSIONS var symbol header)
  if(VMANGLE_PORTABLE_ONLY)
    set(${var} 0)
  else()
    check_symbol_exists(${symbol} ${header} ${var})
  endif()
  if(${var})
    list(APPEND _vmangle_found ${var})
    message(STATUS "C library extension ${symbol}: used")
  else()
    message(STATUS "C library extension ${symbol}: portable fallback")
  endif()
endwhile()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)

# Each extension found becomes a definition VMANGLE_HAVE_...=1 on the targets that link vmangle_config;
# one left undefined reads as 0 in #if, so a build without these checks takes every fallback.
add_library(vmangle_config INTERFACE)
foreach(var IN LISTS _vmangle_found)
  target_compile_definitions(vmangle_config INTERFACE ${var}=1)
endforeach()
if(CMAKE_SYSTEM_NAME STREQUAL "SunOS")
  target_compile_definitions(vmangle_config INTERFACE __EXTENSIONS__)
endif()

# Hardening for the library, its key-table object and the tool, which hold the key table: the stack
# protector, fortified C library calls, stack clash probes and, on x86, control-flow protection,
# each where the compiler takes it. Developer Studio has no such switches. A family that the flags in
# effect already set (a distribution's, as dpkg-buildflags under debian/rules, or the user's, also
# a -fno-...) is left to them: no second or conflicting definition.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
add_library(vmangle_hardening INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  get_directory_property(_vmangle_options COMPILE_OPTIONS)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _vmangle_type)
  set(_vmangle_in_effect "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_vmangle_type}} ${_vmangle_options}")
  set(CMAKE_REQUIRED_QUIET ON)
  set(_vmangle_hardening)

  # The compiler's own runtime for the protector (GCC's libssp on Solaris 10) would be one more
  # library to ship: only a C library that has the failure handler takes it.
  if(NOT _vmangle_in_effect MATCHES "-f(no-)?stack-protector")
    check_cxx_compiler_flag(-fstack-protector-strong VMANGLE_CXX_STACK_PROTECTOR)
    check_cxx_source_compiles("extern \"C\" void __stack_chk_fail(void);
int main() { __stack_chk_fail(); }" VMANGLE_LIBC_STACK_CHK_FAIL)
    if(VMANGLE_CXX_STACK_PROTECTOR AND VMANGLE_LIBC_STACK_CHK_FAIL)
      target_compile_options(vmangle_hardening INTERFACE -fstack-protector-strong)
      list(APPEND _vmangle_hardening -fstack-protector-strong)
    endif()
  endif()

  # Fortified calls need an optimised build (the C library warns without one, an error under -Werror):
  # the definition goes to the configurations whose flags optimise. A compiler that defines the macro
  # to another value itself fails the check (a redefinition, under -Werror) and keeps its own.
  if(NOT _vmangle_in_effect MATCHES "_FORTIFY_SOURCE")
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2 -Werror")
    check_cxx_source_compiles("#include <cstdio>
#include <cstring>
int main(int argc, char** argv) { char b[8]; std::snprintf(b, sizeof b, \"%s\", argv[0]); return std::strlen(b) + argc; }"
      VMANGLE_CXX_FORTIFY_SOURCE)
    unset(CMAKE_REQUIRED_FLAGS)
    set(_vmangle_optimised)
    foreach(_config IN LISTS CMAKE_CONFIGURATION_TYPES CMAKE_BUILD_TYPE)
      string(TOUPPER "${_config}" _upper)
      string(REGEX MATCHALL "(^| )-O[^ ]*" _levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_upper}}")
      list(POP_BACK _levels _level)
      if(_level AND NOT _level MATCHES "-O0$")
        list(APPEND _vmangle_optimised ${_config})
      endif()
    endforeach()
    if(VMANGLE_CXX_FORTIFY_SOURCE AND _vmangle_optimised)
      list(JOIN _vmangle_optimised "," _configs)
      target_compile_definitions(vmangle_hardening INTERFACE "$<$<CONFIG:${_configs}>:_FORTIFY_SOURCE=2>")
      list(APPEND _vmangle_hardening "-D_FORTIFY_SOURCE=2 (${_configs})")
    endif()
  endif()

  if(NOT _vmangle_in_effect MATCHES "-f(no-)?stack-clash-protection")
    check_cxx_compiler_flag(-fstack-clash-protection VMANGLE_CXX_STACK_CLASH_PROTECTION)
    if(VMANGLE_CXX_STACK_CLASH_PROTECTION)
      target_compile_options(vmangle_hardening INTERFACE -fstack-clash-protection)
      list(APPEND _vmangle_hardening -fstack-clash-protection)
    endif()
  endif()

  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$"
     AND NOT _vmangle_in_effect MATCHES "-f(no-)?cf-protection")
    check_cxx_compiler_flag(-fcf-protection VMANGLE_CXX_CF_PROTECTION)
    if(VMANGLE_CXX_CF_PROTECTION)
      target_compile_options(vmangle_hardening INTERFACE -fcf-protection)
      list(APPEND _vmangle_hardening -fcf-protection)
    endif()
  endif()

  unset(CMAKE_REQUIRED_QUIET)
  if(NOT _vmangle_hardening)
    set(_vmangle_hardening "none")
  endif()
  list(JOIN _vmangle_hardening ", " _vmangle_hardening)
  message(STATUS "Hardening added: ${_vmangle_hardening}")
endif()
