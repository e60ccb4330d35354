# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Installs the build into a DESTDIR and checks that the installed files are
# usable through pkg-config (as a cross build against a sysroot would use
# them) and carry no path of the build machine.
# Run with -DBUILD_DIR=... -DSOURCE_DIR=<tests dir> -DWORK_DIR=<scratch>
# -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DCC=<C compiler> -DPKG_CONFIG=<pkg-config>
# and, for a cross build, -DEMULATOR=<emulator, words joined by |>.
include(${CMAKE_CURRENT_LIST_DIR}/install_scratch.cmake)

set(lib ${prefix_dir}/${LIBDIR})
foreach(f ${LIBDIR}/libcertutil.so.1.0.0 include/cert_util.h ${LIBDIR}/pkgconfig/libcertutil.pc)
  if(NOT EXISTS ${prefix_dir}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(link libcertutil.so libcertutil.so.1)
  if(NOT IS_SYMLINK ${lib}/${link})
    message(FATAL_ERROR "missing link: ${link}")
  endif()
endforeach()

# No build-machine path in anything installed.  (Sanitizer builds name their
# source files for their reports; they are never installed on a device.)
if(NOT SANITIZE)
  file(GLOB_RECURSE installed ${root}/opt/*)
  expect_no_match("${project_dir}|${BUILD_DIR}" "build path" ${installed})
endif()

# pkg-config with the DESTDIR as the sysroot, as a cross build uses it (the
# host's /usr stands in for the sysroot's own GLib), then a C program built
# with what it says.
file(CREATE_LINK /usr ${root}/usr SYMBOLIC)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs libcertutil
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs libcertutil failed")
endif()
if(NOT flags MATCHES "-I${prefix_dir}/include" OR NOT flags MATCHES "-lcertutil")
  message(FATAL_ERROR "unexpected flags: ${flags}")
endif()
file(WRITE ${WORK_DIR}/user.c
  "#include <cert_util.h>\nint main(void) { return cert_util_get_app_perm() == 750 ? 0 : 1; }\n")
separate_arguments(flag_list UNIX_COMMAND "${flags}")
set(extra "")
if(SANITIZE)
  set(extra -fsanitize=${SANITIZE})
endif()
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${extra} ${WORK_DIR}/user.c ${flag_list}
                        -Wl,-rpath,${lib} -o ${WORK_DIR}/user
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a C program does not build with the pkg-config flags")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/user RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed library does not run")
endif()
file(REMOVE ${root}/usr)
