// SPDX-License-Identifier: MIT
// certutil-private-etc COMMAND [ARG...]: runs COMMAND inside a private /etc
// (see private_etc.h), with an empty store: /etc/certs/ is hidden in the
// overlay.  The host's /etc is never touched.  Needs root.
#include "harness/private_etc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: certutil-private-etc COMMAND [ARG...]\n");
        return 2;
    }
    certutil_private_etc::enter("certutil-private-etc");
    if (!certutil_private_etc::wipe_store()) {
        fprintf(stderr, "certutil-private-etc: cannot empty /etc/certs: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "certutil-private-etc: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
