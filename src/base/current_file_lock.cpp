// SPDX-License-Identifier: MIT
#include "current_file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include <utility>

namespace certutil {

int flock_exclusive(int fd, void *) noexcept { return flock(fd, LOCK_EX | LOCK_NB); }

bool is_retryable_lock_error(int errnum) noexcept {
    return errnum == EINTR || errnum == EAGAIN || errnum == EACCES;
}

LockResult lock_current_file(const char *path, const LockKind &kind,
                             const WaitPolicy &wait) noexcept {
    LockResult result;
    UniqueFd fd;
    for (int attempt = 0; attempt < wait.max_attempts; ++attempt) {
        if (!fd) {
            fd.reset(kind.open_file != nullptr ? kind.open_file(path, kind.state)
                                               : open(path, kind.open_flags, kind.create_mode));
            if (!fd) {
                result.status = LockStatus::kOpenFailed;
                result.errnum = errno;
                return result;
            }
        }
        if (kind.try_lock(fd.get(), kind.state) == 0) {
            // A holder before us may have replaced the file by a rename
            // while we waited: then this lock is on a file that nobody else
            // will look at.  Lock the file that path names now instead.
            switch (naming_of(fd.get(), path, kind.lookup)) {
            case Naming::kSame:
                result.status = LockStatus::kHeld;
                result.fd = std::move(fd);
                return result;
            case Naming::kOther:
            case Naming::kMissing:
                fd.reset();
                continue;
            case Naming::kUnknown:
                result.status = LockStatus::kCheckFailed;
                result.errnum = errno;
                return result;
            }
        }
        const int errnum = errno;
        if (!is_retryable_lock_error(errnum)) {
            result.status = LockStatus::kLockFailed;
            result.errnum = errnum;
            return result;
        }
        if (!wait.pause(wait.state)) {
            break;
        }
    }
    result.status = LockStatus::kTimedOut;
    return result;
}

}  // namespace certutil
