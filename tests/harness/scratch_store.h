// SPDX-License-Identifier: MIT
// A scratch certificate store for programs that write the store without
// GoogleTest (the fuzz targets and the benchmarks; the test harness builds
// on it too): the process moves into a private mount
// namespace in which /etc is an overlay with a throw-away upper directory on
// a tmpfs, so /etc/certs/ can be written and wiped freely and the host's
// /etc is never touched.  The namespace and its mounts go away with the
// process, whichever way it ends.
#ifndef CERTUTIL_SCRATCH_STORE_H
#define CERTUTIL_SCRATCH_STORE_H

#include <glib.h>

#include <cstddef>
#include <string>

namespace scratch {

// Moves the process into its private /etc.  Call it before any thread is
// started.  Exits with a one-line message when that is not possible (not
// root, no overlay support): nothing may then run against the host's /etc.
void enter_private_etc();
// Removes /etc/certs/ and everything below it.
void wipe_store();
// Creates /etc/certs/mgmt/{store,conf,ca,crl}/: nullptr, or the folder
// that could not be made (errno set).
const char *create_store_dirs();
// The same, aborting with a message on failure.
void make_store_dirs();
// Replaces the file at path with size bytes of data (mode 0644).  Aborts on
// failure.
void write_file(const char *path, const void *data, size_t size);
inline void write_file(const char *path, const std::string &contents) {
    write_file(path, contents.data(), contents.size());
}

// The text of a key file as GLib writes it.
std::string key_file_text(GKeyFile *key_file);

// Reads the record of id (NULL: every record) with all 26 arrays given: the
// ids, then the 25 properties in record order.  The library's result.
int read_properties(const char *id, GPtrArray *const (&arrays)[26]);

}  // namespace scratch

#endif  // CERTUTIL_SCRATCH_STORE_H
