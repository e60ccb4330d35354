#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, if missing;
# a CI stage names the extra packages it needs as arguments.
set -euo pipefail
packages=(build-essential cmake pkg-config binutils libglib2.0-dev libssl-dev
          libjson-glib-dev libgtest-dev libgmock-dev openssl
          scdoc groff-base man-db doxygen prometheus-node-exporter)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    apt=$(dirname "$0")/apt.sh
    "$apt" update
    "$apt" install -y --no-install-recommends "${missing[@]}"
fi
