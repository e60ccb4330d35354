#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with ThreadSanitizer and runs the whole suite once more: the error
# state and the locks are used from several threads.  Called by
# scripts/test.sh after its other stages (the packages are installed then).
# GLib's slice allocator hides allocations from the sanitizer, hence
# G_SLICE=always-malloc.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${BUILD_DIR:-build}

cmake -S . -B "$build/tsan" -DCERTUTIL_WERROR=ON -DCERTUTIL_SANITIZE_THREAD=ON \
      -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build/tsan" -j "$jobs"
G_SLICE=always-malloc \
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$build/tsan" --output-on-failure -j "$jobs"
