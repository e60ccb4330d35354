#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what cross builds for the Debian architectures given (arm64,
# armhf) and their test runs under qemu-user need (see deps.sh --arch).
#   scripts/deps-cross.sh arm64 armhf
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: scripts/deps-cross.sh ARCH... (Debian architectures: arm64, armhf)" >&2
    exit 2
fi
args=()
for arch in "$@"; do
    args+=(--arch "$arch")
done
exec "$(dirname "$0")/deps.sh" "${args[@]}"
