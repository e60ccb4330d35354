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
// The library serialises its updates of one file with the writers' lock of
// writer_protocol.h, a lock file beside the file that it holds for the
// whole update, this write included; the write needs no lock of its own.
// The service lock (flock() on the properties file) is independent of it.
gboolean confutils_set_file_contents_with_sync(const char *path, const char *data, gsize length,
                                               GError **error);

#ifdef __cplusplus
}
#endif

#endif  // CERTUTIL_PLATFORM_H
