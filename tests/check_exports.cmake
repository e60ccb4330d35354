# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks the dynamic symbol table of the library: the defined symbols are
# exactly the 44 cert_util_ functions named in the version script and the
# header; nothing else (no platform, C++ runtime or template symbol) leaks.
# Run with -DLIB=<library> -DHEADER=<cert_util.h> -DMAP=<version script>.
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

file(READ ${MAP} map_text)
string(REGEX MATCHALL "cert_util_[a-z_]+" map_names "${map_text}")
file(READ ${HEADER} header_text)
string(REGEX MATCHALL "cert_util_[a-z_]+\\(" header_names "${header_text}")
list(TRANSFORM header_names REPLACE "\\($" "")
list(REMOVE_DUPLICATES header_names)

list(LENGTH map_names map_count)
list(LENGTH header_names header_count)
if(NOT map_count EQUAL 44 OR NOT header_count EQUAL 44)
  message(FATAL_ERROR "expected 44 functions, version script has ${map_count}, header ${header_count}")
endif()
foreach(name IN LISTS header_names)
  if(NOT name IN_LIST map_names)
    message(FATAL_ERROR "${name} is declared but not in the version script")
  endif()
endforeach()

string(REPLACE "\n" ";" lines "${nm_out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^[0-9a-f]* *([A-Za-z]) ([^ @]+)" _ "${line}")
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  # The version node itself appears as an absolute symbol.
  if(type STREQUAL "A" AND name STREQUAL "CERTUTIL_1.0")
    continue()
  endif()
  if(NOT type STREQUAL "T" OR NOT name IN_LIST map_names)
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
  list(APPEND exported ${name})
endforeach()

list(LENGTH exported count)
if(NOT count EQUAL 44)
  message(FATAL_ERROR "expected the 44 functions exported, found ${count}")
endif()
message(STATUS "${count} functions exported")
