#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds for arm64 and armhf with warnings as errors (toolchain files
# of cmake/toolchains/) and runs the whole suite under qemu-user, which CTest
# puts in front of every test program (CMAKE_CROSSCOMPILING_EMULATOR); the
# tests start the certstore tool through the same emulator.  The guest
# programs load the target's multiarch libraries (no qemu -L sysroot).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "ci-cross: run as root: the tests need a private mount namespace" >&2
    exit 1
fi
scripts/deps-cross.sh arm64 armhf
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}

for target in aarch64-linux-gnu:aarch64 arm-linux-gnueabihf:arm; do
    triplet=${target%%:*}
    dir="$build/cross-$triplet"
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
          -DCERTUTIL_WERROR=ON \
          -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v "qemu-${target##*:}")"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
