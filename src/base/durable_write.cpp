// SPDX-License-Identifier: MIT
#include "durable_write.h"

#include "file_io.h"
#include "temp_file.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certutil {

bool write_file_durably(const std::string &path, const void *data, size_t length,
                        const FileOwner &owner, Publish how, const char *temp_prefix,
                        const char *temp_suffix, void (*written)(),
                        WriteFailure *failure) noexcept {
    // The one exit for every failure: the temporary file (if any) goes with
    // `temp`, and errno is what the failed step left.
    const auto fail = [failure](WriteStep step) {
        failure->step = step;
        failure->errnum = errno;
        return false;
    };
    const std::string folder = folder_of(path);
    TempFile temp;
    if (!temp.create_unique(folder, temp_prefix, temp_suffix)) {
        return fail(WriteStep::kCreateTemp);
    }
    if (::fchown(temp.fd(), owner.uid, owner.gid) != 0 ||
        ::fchmod(temp.fd(), owner.mode) != 0) {
        return fail(WriteStep::kOwn);
    }
    if (!write_all(temp.fd(), data, length) || ::fsync(temp.fd()) != 0 ||
        temp.close() != 0) {
        return fail(WriteStep::kWrite);
    }
    if (written != nullptr) {
        written();
    }
    if (how == Publish::kReplace) {
        if (::rename(temp.path().c_str(), path.c_str()) != 0) {
            return fail(WriteStep::kPublish);
        }
        temp.forget();
    } else {
        if (::link(temp.path().c_str(), path.c_str()) != 0) {
            return fail(WriteStep::kPublish);
        }
        // The temporary name goes before the folder is synced, so that no
        // power loss brings it back.
        temp.discard();
    }
    if (!sync_folder(folder)) {
        return fail(WriteStep::kSyncFolder);
    }
    return true;
}

}  // namespace certutil
