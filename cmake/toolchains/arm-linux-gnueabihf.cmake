# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf with Debian's cross compiler and the multiarch
# development packages (pkg-config looks only at the target's .pc files).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for arm-linux-gnueabihf")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests run under qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR).
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
certutil_qemu_emulator(arm)
