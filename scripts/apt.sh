#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# apt-get for the scripts: non-interactive, and patient with the other
# apt-get runs of the machine (another developer's install, or apt-daily on
# a machine that has just booted).
#   scripts/apt.sh update | install ... | build-dep ...
# DPkg::Lock::Timeout makes apt-get wait only for dpkg's lock: the locks of
# the package lists (update) and of the download cache (install, build-dep)
# fail at once while another apt-get holds them.  Such a failure is tried
# again, every 10 s for up to 10 minutes, as long as the dpkg lock's wait.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
deadline=$((SECONDS + 600))
while :; do
    status=0
    # apt-get's errors go to stderr and, in English, to the log as well.
    { LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 1>&3 3>&- | tee "$log" >&2; } 3>&1 ||
        status=$?
    [ $status -ne 0 ] || exit 0
    if ! grep -q '^E: Could not get lock' "$log" || [ $SECONDS -ge $deadline ]; then
        exit $status
    fi
    echo "apt.sh: another apt-get holds a lock of apt; trying again in 10 s" >&2
    sleep 10
done
