// SPDX-License-Identifier: MIT
// certstore: the files of the store, their names and owners, and the tool's
// one durable write.
#ifndef CERTSTORE_STORE_STORE_FILE_H
#define CERTSTORE_STORE_STORE_FILE_H

#include "durable_write.h"
#include "file_io.h"
#include "output/result.h"

#include <string>

namespace certstore {

// The store folder, without a final slash.
std::string store_folder();
// The store folder's file name for a certificate id: a single path component
// that never starts with '.', so it cannot leave the folder, whatever the id.
std::string store_file_name(const std::string &id);
// The path of a registered file name: bare names lie in the store folder.
std::string registered_path(const std::string &file_name);
// Whether a registered file name lies directly in the store folder.
bool inside_store_folder(const std::string &file_name);
// Whether path is a file of the store itself, never a certificate's: the
// registry, the properties file, install_ca_certificates, the journal, the
// store lock, the CRL file's record and the library's writer locks, and
// the temporary names of the library and of the tool.
bool is_store_own_file(const std::string &path);

// Owner, group and mode of a file that the tool creates.
using certutil::FileOwner;
// What a new certificate file takes: owner and mode of the registry, else
// the store folder's owner and 0644.
FileOwner store_file_owner();

// The names of the tool's own temporary files, in the folder of the file
// being written: kTempPrefix, 16 characters of [A-Za-z0-9] and kTempSuffix,
// as ".certstore-tmp-3kQ9xZ0bLm7TcW2a.part" (certutil::unique_name()).
constexpr char kTempPrefix[] = ".certstore-tmp-";
constexpr char kTempSuffix[] = ".part";
// The start of every temporary name of the tool's, of that form and of the
// form of earlier releases (".certstore-" and six characters of
// [A-Za-z0-9]): see leftovers.h.
constexpr char kTempStart[] = ".certstore-";

// kReplace: renamed over the target; kCreate: linked to a new name.
using certutil::Publish;
// The one durable write of the tool: contents go to a temporary file in the
// folder of path, owned and moded as owner says on its descriptor, written
// whole and synced; the file then takes the name path (as how says) and the
// folder is synced.  On failure no temporary file remains and path is as it
// was.  With Publish::kCreate an existing path fails with EEXIST's text.
Status write_file_durably(const std::string &path, const std::string &contents,
                          const FileOwner &owner, Publish how);
// A file that the user names for the tool's output (export --output,
// check --metrics-file): written durably as write_file_durably() writes,
// with mode 0644, owned by the caller, on a descriptor of its folder.  The
// folder is reached without following a link that another user could have
// put on the way (one that root or the caller does not own, or that could
// have been moved or given a second name), and a symbolic link at path is
// refused, never written through, and so is anything there but a regular
// file.  A folder of the store's own ("mgmt" and the four below it) is
// refused: what it holds is certstore's and the library's alone.
Status write_output_file(const std::string &path, const std::string &contents);
// Refuses the store's folders (the certificate root, its "mgmt", the store,
// configuration, CRL and CA folders) when another user could change what
// they hold: a folder on the way that is not root's (or the caller's), or
// that others can write and is not sticky, or a symbolic link that the
// library's rule for links below the root would not follow.  Every command
// asks before it touches the store; the paths of the store can then be
// used as they are, since only root (or the caller) can change them.
Status check_store_folders();
// Removes path and syncs its folder; a missing path is no failure.
Status remove_file_durably(const std::string &path);
// Syncs a folder, so that the names created or removed in it last.
Status sync_folder(const std::string &folder);
// The folder part of a path, and its name part.
using certutil::base_name_of;
using certutil::folder_of;

}  // namespace certstore

#endif  // CERTSTORE_STORE_STORE_FILE_H
