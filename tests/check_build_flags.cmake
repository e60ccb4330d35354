# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# The build's own flags give way to the caller's: configures the project in
# scratch trees with a table of caller flags and reads the compile and link
# lines that result; then checks the built library for full RELRO and
# BIND_NOW.
# Run with -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DLIB=<library>
# -DREADELF=<readelf> -DHARDENING=<bool> -DTOOLCHAIN=<file or empty>
# -DCC=<C compiler> -DCXX=<C++ compiler>.
file(REMOVE_RECURSE ${WORK_DIR})
# The flags under test are the ones given below: none from the environment
# (a package build exports its own CFLAGS, CXXFLAGS and LDFLAGS).
foreach(var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  unset(ENV{${var}})
endforeach()
if(TOOLCHAIN)
  set(compilers -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  set(compilers -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
endif()

# configure(NAME ARGS... ) leaves the certutil target's compile flags in
# ${NAME}_compile and its link line in ${NAME}_link.
function(configure name)
  set(dir ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -G "Unix Makefiles" -S ${SOURCE_DIR} -B ${dir}
                          ${compilers} -DCERTUTIL_BUILD_TESTS=OFF -DCERTUTIL_BUILD_TOOLS=OFF
                          -DCERTUTIL_MANPAGES=OFF
                          ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure ${name} failed:\n${out}")
  endif()
  file(READ ${dir}/CMakeFiles/certutil.dir/flags.make compile)
  file(READ ${dir}/CMakeFiles/certutil.dir/link.txt link)
  set(${name}_compile "${compile}" PARENT_SCOPE)
  set(${name}_link "${link}" PARENT_SCOPE)
endfunction()

# expect(TEXT HAS|LACKS STRING...)
function(expect what text mode)
  foreach(s IN LISTS ARGN)
    string(FIND "${text}" "${s}" at)
    if(mode STREQUAL HAS AND at EQUAL -1)
      message(FATAL_ERROR "${what}: ${s} missing:\n${text}")
    elseif(mode STREQUAL LACKS AND NOT at EQUAL -1)
      message(FATAL_ERROR "${what}: unexpected ${s}:\n${text}")
    endif()
  endforeach()
endfunction()

set(ours -ffile-prefix-map=${SOURCE_DIR}=. -fstack-protector-strong -D_FORTIFY_SOURCE=2)
configure(plain -DCMAKE_BUILD_TYPE=RelWithDebInfo)
expect("defaults" "${plain_compile}" HAS ${ours} -D_FILE_OFFSET_BITS=64)
expect("defaults" "${plain_link}" HAS -Wl,-z,relro -Wl,-z,now)

configure(debug -DCMAKE_BUILD_TYPE=Debug)
expect("Debug (no optimisation)" "${debug_compile}" LACKS -D_FORTIFY_SOURCE=2)
expect("Debug (no optimisation)" "${debug_compile}" HAS -fstack-protector-strong)

# A distribution's package build: its own prefix map and hardening flags.
set(distro "-O2 -ffile-prefix-map=/build/x=. -fstack-protector-all -D_FORTIFY_SOURCE=3")
configure(distro -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=${distro}" "-DCMAKE_CXX_FLAGS=${distro}"
          "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,relro")
expect("caller's flags" "${distro_compile}" LACKS ${ours})
expect("caller's flags" "${distro_compile}" HAS -D_FILE_OFFSET_BITS=64)
expect("caller's flags" "${distro_link}" HAS -Wl,-z,now)
string(REGEX MATCHALL "z,relro" relro "${distro_link}")
list(LENGTH relro relro_count)
if(NOT relro_count EQUAL 1)
  message(FATAL_ERROR "caller's -z,relro given ${relro_count} times:\n${distro_link}")
endif()

# Optimisation from the caller's flags alone still gets _FORTIFY_SOURCE.
configure(none -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2")
expect("-O2 without a build type" "${none_compile}" HAS -D_FORTIFY_SOURCE=2)

configure(off -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCERTUTIL_HARDENING=OFF -DCERTUTIL_FILE_PREFIX_MAP=OFF)
expect("options off" "${off_compile}" LACKS ${ours} -U_FORTIFY_SOURCE)
expect("options off" "${off_link}" LACKS -z,relro -z,now)

if(HARDENING)
  execute_process(COMMAND ${READELF} -d -l -W ${LIB} OUTPUT_VARIABLE elf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIB}")
  endif()
  expect("${LIB}" "${elf}" HAS GNU_RELRO BIND_NOW)
endif()
