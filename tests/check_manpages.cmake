# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks the manual pages: each built page renders without a single groff
# warning; after an install into a scratch prefix, man finds each one by name
# and section there and shows it within 80 columns; and certstore(1) covers
# every command and every option that the tool's own help names.
# Run with -DBUILD_DIR=<build> -DPAGES_DIR=<built pages> -DPAGES=<a.3,b.1>
#          -DMANDIR=<CMAKE_INSTALL_MANDIR> -DWORK_DIR=<scratch>
#          [-DCERTSTORE=<the built tool>] [-DEMULATOR=<runs it, comma-separated>].
string(REPLACE "," ";" pages "${PAGES}")
foreach(program groff man)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    message(FATAL_ERROR "${program} is needed to check the manual pages "
                        "(Debian packages groff-base and man-db)")
  endif()
endforeach()
string(REPLACE "," ";" emulator "${EMULATOR}")
set(ENV{LC_ALL} C.UTF-8)
set(ENV{MANWIDTH} 80)
set(ENV{MANPAGER} cat)
set(ENV{PAGER} cat)
# man-db's sandbox cannot be set up in every container; it adds nothing here.
set(ENV{MAN_DISABLE_SECCOMP} 1)

foreach(page IN LISTS pages)
  execute_process(COMMAND groff -man -t -Tutf8 -ww -rLL=80n -z ${PAGES_DIR}/${page}
                  RESULT_VARIABLE rc ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly (groff ${rc}):\n${warnings}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                        --component man
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the manual pages failed")
endif()
set(ENV{MANPATH} ${WORK_DIR}/${MANDIR})

# Shows page (name.section) through man as a reader asks for it:
# "man SECTION NAME".  The text goes to the variable named by out.
function(show_page page out)
  string(REGEX MATCH "^(.+)\\.([0-9]+)$" _ "${page}")
  set(name ${CMAKE_MATCH_1})
  set(section ${CMAKE_MATCH_2})
  execute_process(COMMAND man -w ${section} ${name}
                  OUTPUT_VARIABLE where RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(expected ${WORK_DIR}/${MANDIR}/man${section}/${page})
  if(NOT rc EQUAL 0 OR NOT where STREQUAL expected)
    message(FATAL_ERROR "man ${section} ${name} does not find ${expected} (${rc}: ${where})")
  endif()
  # The name alone finds it too: no other page of that name is in the way.
  execute_process(COMMAND man -w ${name} OUTPUT_VARIABLE where RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT where STREQUAL expected)
    message(FATAL_ERROR "man ${name} does not find ${expected} (${rc}: ${where})")
  endif()
  execute_process(COMMAND man -E ascii ${section} ${name}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "\nNAME\n +${name} - ")
    message(FATAL_ERROR "man ${section} ${name} does not show the page (${rc})")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" length)
    if(length GREATER 80)
      message(FATAL_ERROR "${page}: a line wider than 80 columns:\n${line}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(page IN LISTS pages)
  show_page(${page} text)
  if(page STREQUAL "certstore.1")
    set(certstore_page "${text}")
  endif()
endforeach()

if(NOT CERTSTORE)
  return()
endif()
if(NOT DEFINED certstore_page)
  message(FATAL_ERROR "the tool is built but certstore.1 is not")
endif()
# The page joins words hyphenated at a line end; compare words only.
string(REGEX REPLACE "-\n +" "" certstore_page "${certstore_page}")
string(REGEX REPLACE "[ \n]+" " " certstore_page "${certstore_page}")

execute_process(COMMAND ${emulator} ${CERTSTORE} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "certstore --help failed")
endif()
# The commands: the indented lines after "Commands:" up to the first blank,
# each command at two spaces (a summary of a long usage stands further in).
string(REGEX MATCH "Commands:\n(( +[^\n]*\n)+)" _ "${help}")
string(REPLACE "\n" ";" command_lines "${CMAKE_MATCH_1}")
set(commands "")
foreach(line IN LISTS command_lines)
  if(line MATCHES "^  ([a-z][a-z-]*)")
    list(APPEND commands ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH commands count)
if(count EQUAL 0)
  message(FATAL_ERROR "no commands found in certstore --help:\n${help}")
endif()
set(all_help "${help}")
foreach(command IN LISTS commands)
  if(NOT certstore_page MATCHES " certstore ${command}( |$)")
    message(FATAL_ERROR "certstore.1 does not describe the command ${command}")
  endif()
  execute_process(COMMAND ${emulator} ${CERTSTORE} ${command} --help
                  OUTPUT_VARIABLE command_help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "certstore ${command} --help failed")
  endif()
  string(APPEND all_help "${command_help}")
endforeach()
string(REGEX MATCHALL "--[a-z][a-z-]*" options "${all_help}")
list(REMOVE_DUPLICATES options)
foreach(option IN LISTS options)
  string(FIND "${certstore_page}" "${option}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "certstore.1 does not name the option ${option}")
  endif()
endforeach()
message(STATUS "${count} commands and their options are in certstore.1")
