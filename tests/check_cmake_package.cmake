# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Installs the build into a DESTDIR under a prefix other than the one it
# is used from (the package must find itself wherever it lies), then
# configures, builds and runs the consumer project of cmake_consumer/ with
# the same compiler (or toolchain file), and checks that find_package refuses
# a request for another major version.
# Run with -DBUILD_DIR=... -DSOURCE_DIR=<tests dir> -DWORK_DIR=<scratch>
# -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DCC=<C compiler> -DTOOLCHAIN=<file or empty>
# -DSANITIZE=<the build's -fsanitize= list, empty for none> and, for a cross build, -DEMULATOR=<words joined by |>.
include(${CMAKE_CURRENT_LIST_DIR}/install_scratch.cmake)
set(package_dir ${prefix_dir}/${LIBDIR}/cmake/certutil)
foreach(f certutilConfig.cmake certutilConfigVersion.cmake certutilTargets.cmake)
  if(NOT EXISTS ${package_dir}/${f})
    message(FATAL_ERROR "not installed: ${package_dir}/${f}")
  endif()
endforeach()
file(GLOB package_files ${package_dir}/*)
expect_no_match("${project_dir}|${BUILD_DIR}|/opt/certutil" "fixed path" ${package_files})

set(args -DCMAKE_PREFIX_PATH=${prefix_dir} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND args -DCMAKE_C_COMPILER=${CC})
endif()
if(SANITIZE)
  list(APPEND args "-DCMAKE_C_FLAGS=-fsanitize=${SANITIZE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake_consumer -B ${WORK_DIR}/consumer
                        ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer project does not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer project does not build:\n${out}")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/consumer/consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer does not run with the installed library (${rc})")
endif()

# SameMajorVersion: 1.x is found, 2.0 is not.
file(MAKE_DIRECTORY ${WORK_DIR}/major)
file(WRITE ${WORK_DIR}/major/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.25)\nproject(major LANGUAGES C)\n"
  "find_package(certutil 2.0 QUIET)\n"
  "if(certutil_FOUND)\n  message(FATAL_ERROR \"version 2.0 accepted\")\nendif()\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/major -B ${WORK_DIR}/major/build ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(certutil 2.0) does not refuse 1.x:\n${out}")
endif()
