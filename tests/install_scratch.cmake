# SPDX-License-Identifier: MIT
# Included by the install checks: installs BUILD_DIR into a fresh DESTDIR
# ${WORK_DIR}/root with the prefix /opt/certutil, and sets root and
# prefix_dir (the install's folder inside the DESTDIR); project_dir is the
# source tree.  EMULATOR comes as
# words joined by | (a cross build's emulator) and leaves as a list.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
set(prefix_dir ${root}/opt/certutil)
set(ENV{DESTDIR} ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/certutil
                RESULT_VARIABLE rc OUTPUT_QUIET)
unset(ENV{DESTDIR})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into DESTDIR failed")
endif()
get_filename_component(project_dir ${SOURCE_DIR} DIRECTORY)

# Fails when a line of one of the files matches regex.
function(expect_no_match regex what)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} hits REGEX "${regex}")
    if(hits)
      message(FATAL_ERROR "${what} in ${f}: ${hits}")
    endif()
  endforeach()
endfunction()
