#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the HTML reference of the public header with Doxygen (target docs).
# Doxygen's warnings are errors: an item of cert_util.h without its
# documentation, or a parameter or result left undescribed, fails this step.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build/docs" -DCERTUTIL_DOCS=ON -DCERTUTIL_BUILD_TESTS=OFF \
      -DCERTUTIL_BUILD_TOOLS=OFF -DCERTUTIL_MANPAGES=OFF
cmake --build "$build/docs" --target docs
echo "HTML reference: $build/docs/docs/html/index.html"
