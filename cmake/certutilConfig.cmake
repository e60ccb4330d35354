# SPDX-License-Identifier: MIT
# find_package(certutil) support: the imported target certutil::certutil.
# Its header includes GLib's, so GLib is found here too (through the
# consumer's pkg-config, which a cross build points at its sysroot);
# libcrypto is the shared library's own business.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::certutil_glib)
  pkg_check_modules(certutil_glib QUIET IMPORTED_TARGET glib-2.0)
  if(NOT certutil_glib_FOUND)
    set(certutil_FOUND FALSE)
    set(certutil_NOT_FOUND_MESSAGE "certutil needs glib-2.0, which pkg-config cannot find")
    return()
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/certutilTargets.cmake)
