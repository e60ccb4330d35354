// SPDX-License-Identifier: MIT
#include "current_file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace certutil {
namespace {

enum class Identity { kSame, kReplaced, kUnknown };

// Whether the open file fd is the file that path names now.  A path that
// names nothing any more is a replaced file; a check that cannot be made
// (fstat or stat failing otherwise) is kUnknown, with errno set.
Identity same_file(int fd, const char *path) noexcept {
    struct stat by_fd {};
    struct stat by_path {};
    if (fstat(fd, &by_fd) != 0) {
        return Identity::kUnknown;
    }
    if (stat(path, &by_path) != 0) {
        return errno == ENOENT ? Identity::kReplaced : Identity::kUnknown;
    }
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino
               ? Identity::kSame
               : Identity::kReplaced;
}

}  // namespace

bool is_retryable_lock_error(int errnum) noexcept {
    return errnum == EINTR || errnum == EAGAIN || errnum == EACCES;
}

LockResult lock_current_file(const char *path, const LockKind &kind,
                             const WaitPolicy &wait) noexcept {
    LockResult result;
    UniqueFd fd;
    for (int attempt = 0; attempt < wait.max_attempts; ++attempt) {
        if (!fd) {
            fd.reset(open(path, kind.open_flags, kind.create_mode));
            if (!fd) {
                result.status = LockStatus::kOpenFailed;
                result.errnum = errno;
                return result;
            }
        }
        if (kind.try_lock(fd.get()) == 0) {
            // A holder before us may have replaced the file by a rename
            // while we waited: then this lock is on a file that nobody else
            // will look at.  Lock the file that path names now instead.
            switch (same_file(fd.get(), path)) {
            case Identity::kSame:
                result.status = LockStatus::kHeld;
                result.fd = std::move(fd);
                return result;
            case Identity::kReplaced:
                fd.reset();
                continue;
            case Identity::kUnknown:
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
