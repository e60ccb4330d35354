# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks that 32-bit binaries were built with 64-bit file offsets and inode
# numbers: they import the 64-bit forms of the stat, open and fcntl family
# (stat64, open64, fcntl64, ...) and none of the plain ones, whose 32-bit
# fields fail with EOVERFLOW on a file with a large inode number.
# Run with -DNM=<nm for the target> -DFILES=<binaries joined by |>.
string(REPLACE "|" ";" FILES "${FILES}")
set(plain stat fstat lstat fstatat __xstat __fxstat __lxstat __fxstatat
          open openat creat fcntl lseek ftruncate truncate pread pwrite
          fopen freopen tmpfile mkstemp mkostemp readdir scandir ftw nftw
          statfs fstatfs statvfs fstatvfs mmap posix_fallocate getrlimit)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -D --undefined-only ${file}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "U [A-Za-z0-9_]+" imports "${out}")
  list(TRANSFORM imports REPLACE "^U " "")
  set(wide 0)
  foreach(name IN LISTS imports)
    if(name IN_LIST plain)
      message(FATAL_ERROR "${file} imports ${name}, not its 64-bit form")
    endif()
    if(name MATCHES "^(__)?(f|l)?(stat|open|fcntl)(at)?64$")
      math(EXPR wide "${wide} + 1")
    endif()
  endforeach()
  if(wide EQUAL 0)
    message(FATAL_ERROR "${file} imports no 64-bit stat, open or fcntl: not a 32-bit glibc build?")
  endif()
  message(STATUS "${file}: ${wide} 64-bit file calls, no plain ones")
endforeach()
