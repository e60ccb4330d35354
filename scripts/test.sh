#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole test suite: installs what is missing, builds with warnings as
# errors and runs every test, then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test once more, and cross-builds
# for arm64 and armhf to run the suite under qemu-user.
# The tests need root: each one runs in a private mount namespace in which
# /etc is a throw-away overlay, so the host's /etc is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "test: run as root: the tests need a private mount namespace" >&2
    exit 1
fi
scripts/deps.sh
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}

cmake -S . -B "$build/release" -DCERTUTIL_WERROR=ON
cmake --build "$build/release" -j "$jobs"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs"

cmake -S . -B "$build/sanitize" -DCERTUTIL_WERROR=ON -DCERTUTIL_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build/sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build/sanitize" --output-on-failure -j "$jobs"
scripts/docs.sh
scripts/test-tsan.sh
scripts/ci-cross.sh
scripts/ci-abi.sh
scripts/ci-package.sh
