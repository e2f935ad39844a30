# SPDX-License-Identifier: Apache-2.0
# The source list that both builds read, mk/sources.txt: vmangle_sources(VAR GROUP...) sets VAR to the
# absolute paths of the named groups' sources, in the list's order. A change of the list configures again.
set(VMANGLE_SOURCE_LIST ${PROJECT_SOURCE_DIR}/mk/sources.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VMANGLE_SOURCE_LIST})
file(STRINGS ${VMANGLE_SOURCE_LIST} _vmangle_source_lines REGEX "^[^#]")

function(vmangle_sources var)
  set(_paths)
  foreach(_line IN LISTS _vmangle_source_lines)
    if(NOT _line MATCHES "^([a-z]+) ([^ ]+)$")
      message(FATAL_ERROR "${VMANGLE_SOURCE_LIST}: not GROUP PATH: '${_line}'")
    endif()
    if(CMAKE_MATCH_1 IN_LIST ARGN)
      list(APPEND _paths ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(NOT _paths)
    message(FATAL_ERROR "${VMANGLE_SOURCE_LIST}: no sources of ${ARGN}")
  endif()
  set(${var} ${_paths} PARENT_SCOPE)
endfunction()
