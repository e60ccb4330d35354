# SPDX-License-Identifier: MIT
# Included by the toolchain files: runs the target's programs (the tests)
# under qemu-user unless the caller names an emulator.  The guest loads the
# target's shared libraries from the multiarch folders: no -L, since qemu's
# sysroot mode hangs threaded programs with Debian's cross libraries.
macro(certutil_qemu_emulator cpu)
  if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(CERTUTIL_QEMU_${cpu} qemu-${cpu})
    if(CERTUTIL_QEMU_${cpu})
      set(CMAKE_CROSSCOMPILING_EMULATOR ${CERTUTIL_QEMU_${cpu}})
    endif()
  endif()
endmacro()
