#!/bin/sh
# SPDX-License-Identifier: MIT
# check_private_etc.sh [EMULATOR...] PROGRAM: certutil-private-etc runs a
# command with an empty store in a /etc of its own.  What the command writes
# there never reaches the host's /etc, and the command's exit status comes
# back.  (A cross build puts its emulator in front of the program.)
probe=/etc/certutil-private-etc-probe
status=0
"$@" sh -c "test ! -e /etc/certs && touch $probe && test -e $probe && exit 3" ||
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
