// SPDX-License-Identifier: MIT
#include "durable_write.h"

#include "file_io.h"
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certutil {

namespace {

// Where a durable write puts its file: a folder by path, or by descriptor
// (dir >= 0) and the name in it.
struct Place {
    int dir;
    std::string folder;  // by path: the folder; by descriptor: for messages
    std::string path;    // by path: the target
    std::string name;    // by descriptor: the target's name in dir
};

bool write_durably(const Place &place, const void *data, size_t length, const FileOwner &owner,
                   Publish how, const char *temp_prefix, const char *temp_suffix, void (*written)(),
                   WriteFailure *failure) noexcept {
    // The one exit for every failure: the temporary file (if any) goes with
    // `temp`, and errno is what the failed step left.
    const auto fail = [failure](WriteStep step) {
        failure->step = step;
        failure->errnum = errno;
        return false;
    };
    const bool at = place.dir >= 0;
    TempFile temp;
    if (!(at ? temp.create_unique_at(place.dir, place.folder, temp_prefix, temp_suffix)
             : temp.create_unique(place.folder, temp_prefix, temp_suffix))) {
        return fail(WriteStep::kCreateTemp);
    }
    if (::fchown(temp.fd(), owner.uid, owner.gid) != 0 || ::fchmod(temp.fd(), owner.mode) != 0) {
        return fail(WriteStep::kOwn);
    }
    if (!write_all(temp.fd(), data, length) || ::fsync(temp.fd()) != 0 || temp.close() != 0) {
        return fail(WriteStep::kWrite);
    }
    if (written != nullptr) {
        written();
    }
    if (how == Publish::kReplace) {
        if ((at ? ::renameat2(place.dir, temp.name().c_str(), place.dir, place.name.c_str(), 0)
                : ::rename(temp.path().c_str(), place.path.c_str())) != 0) {
            return fail(WriteStep::kPublish);
        }
        temp.forget();
    } else {
        if ((at ? ::linkat(place.dir, temp.name().c_str(), place.dir, place.name.c_str(), 0)
                : ::link(temp.path().c_str(), place.path.c_str())) != 0) {
            return fail(WriteStep::kPublish);
        }
        // The temporary name goes before the folder is synced, so that no
        // power loss brings it back.
        temp.discard();
    }
    if (!(at ? ::fsync(place.dir) == 0 : sync_folder(place.folder))) {
        return fail(WriteStep::kSyncFolder);
    }
    return true;
}

}  // namespace

bool write_file_durably(const std::string &path, const void *data, size_t length,
                        const FileOwner &owner, Publish how, const char *temp_prefix,
                        const char *temp_suffix, void (*written)(),
                        WriteFailure *failure) noexcept {
    return write_durably({-1, folder_of(path), path, ""}, data, length, owner, how, temp_prefix,
                         temp_suffix, written, failure);
}

bool write_file_durably_at(int folder, const std::string &shown, const std::string &name,
                           const void *data, size_t length, const FileOwner &owner, Publish how,
                           const char *temp_prefix, const char *temp_suffix, void (*written)(),
                           WriteFailure *failure) noexcept {
    return write_durably({folder, shown, "", name}, data, length, owner, how, temp_prefix,
                         temp_suffix, written, failure);
}

}  // namespace certutil
