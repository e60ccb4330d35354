#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, for each Debian architecture given (arm64, armhf), what a cross
# build and a test run under qemu-user need: the cross compilers, the
# multiarch development packages of the target, the target's pkg-config and
# qemu-user.  Quick and quiet when everything is installed already.
#   scripts/deps-cross.sh arm64 armhf
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
    echo "usage: scripts/deps-cross.sh ARCH... (Debian architectures: arm64, armhf)" >&2
    exit 2
fi
for arch in "$@"; do
    case "$arch" in
        arm64|armhf) ;;
        *) echo "deps-cross.sh: unsupported architecture '$arch' (arm64, armhf)" >&2; exit 2 ;;
    esac
done

scripts/deps.sh

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
installed qemu-user || missing+=(qemu-user)
for arch in "$@"; do
    installed "crossbuild-essential-$arch" || missing+=("crossbuild-essential-$arch")
    # libstdc++6: the guest programs run on the multiarch libraries.
    for p in pkgconf libstdc++6 libglib2.0-dev libssl-dev libjson-glib-dev libgtest-dev libgmock-dev; do
        installed "$p:$arch" || missing+=("$p:$arch")
    done
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
fi
new_arch=0
for arch in "$@"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        new_arch=1
    fi
done
apt=(apt-get -o DPkg::Lock::Timeout=600)
# A new architecture needs fresh package lists; otherwise update only when
# the install cannot find what it needs.
if [ $new_arch -eq 1 ] ||
   ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
    "${apt[@]}" update
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
