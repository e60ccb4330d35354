// SPDX-License-Identifier: MIT
// The scratch store: a private mount namespace with an overlay on /etc.
#include "harness/scratch_store.h"

#include "harness/paths.h"
#include "harness/private_etc.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scratch {

void enter_private_etc() { certutil_private_etc::enter("scratch store"); }

void wipe_store() { certutil_private_etc::wipe_store(); }

// Missing parents are made on the way and a folder that exists counts as made, so a second call
// changes nothing and still gives nullptr.
const char *create_store_dirs() {
    for (const std::string *dir :
         {&certtest::kStoreDir, &certtest::kConfDir, &certtest::kCaDir, &certtest::kCrlDir}) {
        if (g_mkdir_with_parents(dir->c_str(), 0755) != 0) {
            // The pointer leads into a constant of paths.h, so the caller must not free it; errno
            // is still the one of the failed call.
            return dir->c_str();
        }
    }
    return nullptr;
}

void make_store_dirs() {
    if (const char *dir = create_store_dirs()) {
        fprintf(stderr, "scratch store: cannot create %s: %s\n", dir, strerror(errno));
        abort();
    }
}

std::string key_file_text(GKeyFile *key_file) {
    // GLib hands over a new buffer, which is copied by its length and then freed here.
    gsize length = 0;
    gchar *text = g_key_file_to_data(key_file, &length, nullptr);
    std::string out(text, length);
    g_free(text);
    return out;
}

void write_file(const char *path, const void *data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    const char *bytes = static_cast<const char *>(data);
    while (ok && size > 0) {
        const ssize_t n = write(fd, bytes, size);
        // write() may take part of the data, so the loop goes on behind what was taken; 0 counts
        // as failure, which keeps the loop from spinning. With size 0 the file is just emptied.
        ok = n > 0;
        if (ok) {
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }
    // close() can report a write error that write() did not.
    if (fd >= 0 && close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "scratch store: cannot write %s: %s\n", path, strerror(errno));
        abort();
    }
}

int read_properties(const char *id, GPtrArray *const (&a)[26]) {
    return cert_util_get_properties(id, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                    a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18],
                                    a[19], a[20], a[21], a[22], a[23], a[24], a[25]);
}

}  // namespace scratch
