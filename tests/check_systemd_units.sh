#!/bin/sh
# SPDX-License-Identifier: MIT
# systemd-analyze verify passes on certstore's units, with the built tool
# standing at /usr/bin/certstore (an overlay in a private mount namespace;
# the host's /usr is never touched).
#   check_systemd_units.sh UNIT_DIR TOOL
set -eu
units=$1 tool=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "check_systemd_units.sh: systemd-analyze is needed (Debian package systemd)" >&2
    exit 1
fi
if [ "${CERTSTORE_UNITS_INSIDE:-}" != 1 ]; then
    exec unshare --mount --propagation private env CERTSTORE_UNITS_INSIDE=1 sh "$0" "$@" ||
        { echo "check_systemd_units.sh: no private mount namespace (run as root)" >&2; exit 1; }
fi
work=$(mktemp -d)
trap 'umount -l /usr/bin 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$tool" "$work/bin/certstore"
mount -t overlay certstore-units -o "lowerdir=$work/bin:/usr/bin" /usr/bin
status=0
systemd-analyze verify --man=no "$units/certstore-check.service" \
    "$units/certstore-check.timer" >"$work/out" 2>&1 || status=$?
if [ $status -ne 0 ] || grep -q certstore "$work/out"; then
    cat "$work/out" >&2
    echo "check_systemd_units.sh: systemd-analyze verify failed ($status)" >&2
    exit 1
fi
echo "check_systemd_units.sh: certstore-check.service and certstore-check.timer verify"
