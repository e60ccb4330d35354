// SPDX-License-Identifier: MIT
// Small descriptor and folder helpers of the base layer: a whole write, the
// folder and the name of a path, a folder sync.  Each reports failure with errno set.
#ifndef CERTUTIL_FILE_IO_H
#define CERTUTIL_FILE_IO_H

#include <stddef.h>

#include <string>

namespace certutil {

// Writes all length bytes of data to fd, going on after EINTR and short
// writes.  False with errno set; a write that makes no progress is EIO.
bool write_all(int fd, const void *data, size_t length) noexcept;

// The folder part of path: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string &path);
// The name part of path: what follows its last '/', the whole path without
// one, and "" for a path that ends in '/'.
std::string base_name_of(const std::string &path);

// Syncs the folder, so that the names created or removed in it last.
// False with errno set.
bool sync_folder(const std::string &folder) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_FILE_IO_H
