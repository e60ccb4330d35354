#!/bin/sh
# SPDX-License-Identifier: MIT
# certutil-private-etc PROGRAM: runs a command with an empty store in a /etc
# of its own.  What the command writes there never reaches the host's /etc,
# and the command's exit status comes back.
program=$1
probe=/etc/certutil-private-etc-probe
status=0
"$program" sh -c "test ! -e /etc/certs && touch $probe && test -e $probe && exit 3" ||
    status=$?
if [ "$status" -ne 3 ]; then
    echo "the command did not run as asked in the private /etc (status $status)" >&2
    exit 1
fi
if [ -e "$probe" ]; then
    rm -f "$probe"
    echo "the command's write reached the host's /etc" >&2
    exit 1
fi
