#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, if missing,
# with one apt-get update and one apt-get install at most.
#   scripts/deps.sh [--demo] [--arch ARCH]... [PACKAGE...]
# Without --demo: what the test suite needs (the demo's packages, and the
# tools that tests run: groff and man, doxygen, systemd-analyze, a node
# exporter, bash-completion, fakeroot for the image build, clang-format for
# scripts/format.sh --check).  --demo: only
# what building the tool and its private /etc needs (scripts/demo.sh):
# compilers, CMake, the development packages, GoogleTest (the harness is
# built with the tests), scdoc and openssl; no service, nothing that starts
# at boot.
# --arch (arm64, armhf) adds what a cross build for that Debian architecture
# and a test run under qemu-user need: the cross compilers, the target's
# multiarch development packages and pkg-config, and qemu-user; the
# architecture is added to dpkg's foreign architectures (for good) when it is
# not one yet.  PACKAGEs are further packages of the build machine's
# architecture that a CI stage needs.  Quick and quiet when everything is
# installed already.
set -euo pipefail
cd "$(dirname "$0")/.."
demo_packages=(build-essential cmake pkg-config binutils libglib2.0-dev libssl-dev
               libjson-glib-dev libgtest-dev libgmock-dev openssl scdoc)
test_packages=(groff-base man-db doxygen prometheus-node-exporter systemd bash-completion
               python3-jsonschema fakeroot clang-format)
packages=("${demo_packages[@]}")
demo=0
arches=()
while [ $# -gt 0 ]; do
    case "$1" in
        --demo) demo=1; shift ;;
        --arch)
            case "${2:-}" in
                arm64|armhf) arches+=("$2") ;;
                *) echo "deps.sh: unsupported architecture '${2:-}' (arm64, armhf)" >&2; exit 2 ;;
            esac
            shift 2 ;;
        -*) echo "deps.sh: unknown option '$1'" >&2; exit 2 ;;
        *) packages+=("$1"); shift ;;
    esac
done
[ $demo -eq 1 ] || packages+=("${test_packages[@]}")
[ ${#arches[@]} -eq 0 ] || packages+=(qemu-user)
for arch in ${arches[@]+"${arches[@]}"}; do
    packages+=("crossbuild-essential-$arch")
    # libstdc++6: the guest programs run on the multiarch libraries.
    for p in pkgconf libstdc++6 libglib2.0-dev libssl-dev libjson-glib-dev libgtest-dev libgmock-dev; do
        packages+=("$p:$arch")
    done
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
fi
for arch in ${arches[@]+"${arches[@]}"}; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "deps.sh: adding the package architecture $arch (dpkg --add-architecture)"
        dpkg --add-architecture "$arch"
    fi
done
echo "deps.sh: installing ${#missing[@]} missing packages and what they need: ${missing[*]}"
scripts/apt.sh update
scripts/apt.sh install -y --no-install-recommends "${missing[@]}"
