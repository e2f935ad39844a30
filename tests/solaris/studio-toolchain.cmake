# SPDX-License-Identifier: Apache-2.0
# Solaris 10 x86-64 with Developer Studio 12.6, as far as CMake's configure step can tell, for checking
# the build files on Linux: the compilers are taken as given and never run (every configure check
# fails, so every fallback is chosen). Generating only, never building.
set(CMAKE_SYSTEM_NAME SunOS)
set(CMAKE_SYSTEM_VERSION 5.10)
set(CMAKE_SYSTEM_PROCESSOR i386)
foreach(_lang C CXX)
  set(CMAKE_${_lang}_COMPILER /bin/false)
  set(CMAKE_${_lang}_COMPILER_ID SunPro)
  set(CMAKE_${_lang}_COMPILER_VERSION 5.15)
  set(CMAKE_${_lang}_COMPILER_ID_RUN TRUE)
  set(CMAKE_${_lang}_COMPILER_FORCED TRUE)
  set(CMAKE_${_lang}_SIZEOF_DATA_PTR 8)
endforeach()
set(CMAKE_SIZEOF_VOID_P 8)
set(CMAKE_CXX_STANDARD_COMPUTED_DEFAULT 98)
set(CMAKE_CXX_COMPILE_FEATURES cxx_std_98 cxx_std_11 cxx_std_14)
