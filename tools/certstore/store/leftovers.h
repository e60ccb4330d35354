// SPDX-License-Identifier: MIT
// Leftover temporary files: what a stopped write left behind in the folders
// that certstore and the library write (the store folder, the
// configuration folder, the CRL folder and "/etc/certs/mgmt/").
//
// A leftover is a regular file (never a link, folder, FIFO, socket or
// device) owned by the running user whose name is exactly one of the
// temporary names that is made there:
//  - the tool's own (kTempPrefix, 16 characters of [A-Za-z0-9], kTempSuffix;
//    store_file.h), whatever its mode: a temporary file takes the mode of
//    the file it becomes before it is renamed;
//  - the tool's of earlier releases (kTempStart and six characters of
//    [A-Za-z0-9]) only with the mode 0600 they were made with: any six
//    letters fit that form, and a user's ".certstore-backup" of another
//    mode is not the tool's;
//  - the library's for the registry and the properties file
//    (writer_protocol.h) while no writer of the library is at work on that
//    file.
// Only leftovers are ever removed.  Anything else of a like name (a file
// that starts with kTempStart but has neither form, a folder or link of
// such a name, a file of another owner or, of the earlier form, another
// mode) is a look-alike: reported, never removed, and in nobody's way.
#ifndef CERTSTORE_LEFTOVERS_H
#define CERTSTORE_LEFTOVERS_H

#include "output/result.h"

#include <string>
#include <vector>

namespace certstore {

// Whether a file name (no folder) has the form of the tool's temporary
// files, or the form of those of earlier releases.
bool is_temp_name(const std::string &name);
bool is_old_temp_name(const std::string &name);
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
