// SPDX-License-Identifier: MIT
// The durable write of a whole file: the contents go to a temporary file in
// the folder of the target, which takes its owner and mode on its own
// descriptor, is written whole and synced; it then takes the target's name
// (renamed over it, or linked to a name that must not exist yet) and the
// folder is synced.  On every failure the temporary name is gone when the
// call returns and the target is as it was.
#ifndef CERTUTIL_DURABLE_WRITE_H
#define CERTUTIL_DURABLE_WRITE_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace certutil {

enum class Publish {
    kReplace,  // renamed over the target, which may exist
    kCreate,   // linked to the target name, never replacing a file there
};

// Owner, group and mode of a file being written.
struct FileOwner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// The step of a durable write that failed, and errno's value there.
enum class WriteStep { kNone, kCreateTemp, kOwn, kWrite, kPublish, kSyncFolder };
struct WriteFailure {
    WriteStep step = WriteStep::kNone;
    int errnum = 0;
};

// Writes length bytes of data to path durably (see above).  The temporary
// file's name is a unique_name() of temp_prefix and temp_suffix
// (temp_file.h).  written, when given, runs once the temporary file is
// whole and closed.  False with *failure set; with Publish::kCreate an existing path fails at
// kPublish with EEXIST.
bool write_file_durably(const std::string &path, const void *data, size_t length,
                        const FileOwner &owner, Publish how, const char *temp_prefix,
                        const char *temp_suffix, void (*written)(), WriteFailure *failure) noexcept;

// The same for the entry name of the folder that the descriptor folder
// names (opened O_RDONLY | O_DIRECTORY, for its sync): the temporary file,
// the rename or link and the sync act on that descriptor, never on a path,
// so that no link planted on the way to the folder meanwhile leads the
// write elsewhere.  shown names the folder for the temporary file's path.
bool write_file_durably_at(int folder, const std::string &shown, const std::string &name,
                           const void *data, size_t length, const FileOwner &owner, Publish how,
                           const char *temp_prefix, const char *temp_suffix, void (*written)(),
                           WriteFailure *failure) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_DURABLE_WRITE_H
