// SPDX-License-Identifier: MIT
// Leftover temporary files: what a stopped write left behind in the folders
// that certstore and the library write (the store folder, the
// configuration folder, the CRL folder and "/etc/certs/mgmt/").
//
// A leftover is a regular file owned by the running user whose name is
// exactly one of the temporary names that is made there: the tool's own
// (kTempPrefix and the six characters [A-Za-z0-9] of mkostemp), or the
// library's for the registry and the properties file (writer_protocol.h)
// while no writer of the library is at work on that file.  Only leftovers
// are ever removed.  Anything else of a like name (a user's
// ".certstore-backup", a folder ".certstore-XXXXXX", a file of another
// owner, a link) is a look-alike: reported, never removed, and in nobody's
// way.
#ifndef CERTSTORE_LEFTOVERS_H
#define CERTSTORE_LEFTOVERS_H

#include "certstore.h"

#include <string>
#include <vector>

namespace certstore {

// Whether a file name (no folder) has the form of the tool's temporary files.
bool is_temp_name(const std::string &name);
// Whether a file name (no folder) is one of the library's names beside the
// registry or the properties file (".NAME.tmp", ".NAME.old", ".NAME.lock").
bool is_library_temp_name(const std::string &name);

// The leftover files (full paths).
std::vector<std::string> leftover_files();

// A file of a like name that is no leftover, and why.
struct LookAlike {
    std::string path;
    std::string why;
};
std::vector<LookAlike> look_alike_files();

// Removes the leftovers (a library temporary name only while no writer is
// at work on its file: it holds the writers' lock meanwhile).
Status sweep_leftovers();

}  // namespace certstore

#endif  // CERTSTORE_LEFTOVERS_H
