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
  VMANGLE_HAVE_UNSHARE unshare sched.h)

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
