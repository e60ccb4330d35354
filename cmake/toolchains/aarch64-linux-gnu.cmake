# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu with Debian's cross compiler and the multiarch
# development packages (pkg-config looks only at the target's .pc files).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for aarch64-linux-gnu")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests run under qemu-aarch64 (CMAKE_CROSSCOMPILING_EMULATOR).
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
certutil_qemu_emulator(aarch64)
