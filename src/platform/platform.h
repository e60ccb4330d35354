// SPDX-License-Identifier: MIT
// The platform's key-file codec and synced write.  On the device these come
// from its own utility libraries; otherwise from the small implementations
// beside this header.  Internal to the library: never exported.
#ifndef CERTUTIL_PLATFORM_H
#define CERTUTIL_PLATFORM_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Turns any id into a valid key-file group and key name (new string, g_free).
char *keyfile_encode(const char *id);
// The id back from a name that keyfile_encode produced (new string, g_free);
// NULL for any other name.
char *keyfile_decode(const char *name);

// Replaces the file at path with the length bytes of data, atomically and
// durably.  FALSE with *error set on failure; the old file is then intact,
// on every path.
//
// The writers' lock.  The library serialises its updates of one file with
// an exclusive open-file-description lock (fcntl F_OFD_SETLK, F_WRLCK, the
// whole file) on a descriptor of the file at path.  A waiter locks the file
// that path names when its lock is granted and checks that its descriptor
// still names that file (st_dev, st_ino), else it opens and locks again.
// So a write that puts a new file in the old one's place by a rename must
// take the same lock on the new file, on a descriptor of its own, before
// the new file takes the old one's place, and keep it until the write is
// done with every temporary name it uses; otherwise the next writer may
// start while this one still clears up.  The service lock (flock()) is independent of this lock.
gboolean confutils_set_file_contents_with_sync(const char *path,
                                               const char *data, gsize length,
                                               GError **error);

#ifdef __cplusplus
}
#endif

#endif  // CERTUTIL_PLATFORM_H
