// SPDX-License-Identifier: MIT
// The library's two locks: the service lock (flock() on the file itself,
// exported through cert_util_lock and cert_util_unlock) and the internal
// update lock, the writers' lock of writer_protocol.h.  Both lock the file
// that a path names through lock_current_file(); only the wait between
// refused attempts and what is locked differ.
#include "internal.h"

#include "current_file_lock.h"
#include "writer_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace certutil {
namespace {

// ---- Service lock ---------------------------------------------------------------

constexpr int kServiceLockAttempts = 32;

// The system's text for errnum, as the service lock's messages give it.
using ErrorText = SystemErrorText<512>;

int flock_exclusive(int fd) noexcept { return flock(fd, LOCK_EX | LOCK_NB); }

// One second after every refused attempt; the attempts bound the wait.
bool pause_one_second(void *) noexcept {
    sleep(1);
    return true;
}

}  // namespace
}  // namespace certutil

using namespace certutil;

CU_API int cert_util_lock(int *fd, const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(fd != NULL, 1);
    const char *shown = path != nullptr ? path : "(null)";
    if (path == nullptr) {
        CU_LOG_ONLY("%sFailed to open certificate service file '%s': %s\n",
                    shown, ErrorText(EFAULT).text);
        return 1;
    }
    // Read only and nothing else: the file is never created.
    const LockKind kind{O_RDONLY, flock_exclusive};
    const WaitPolicy wait{kServiceLockAttempts, pause_one_second, nullptr};
    LockResult lock = lock_current_file(path, kind, wait);
    switch (lock.status) {
    case LockStatus::kHeld:
        *fd = lock.fd.release();
        return 0;
    case LockStatus::kOpenFailed:
        CU_LOG_ONLY("%sFailed to open certificate service file '%s': %s\n",
                    shown, ErrorText(lock.errnum).text);
        return 1;
    case LockStatus::kLockFailed:
        CU_LOG_ONLY("%sFailed to acquire certificate service lock: %s\n",
                    ErrorText(lock.errnum).text);
        return 1;
    case LockStatus::kCheckFailed:
        CU_LOG_ONLY("%sFailed to check certificate service file '%s': %s\n",
                    shown, ErrorText(lock.errnum).text);
        return 1;
    case LockStatus::kTimedOut:
        break;
    }
    CU_LOG_ONLY("%sFailed to acquire certificate service lock: time out\n");
    return 1;
}

CU_API void cert_util_unlock(int fd) noexcept {
    CU_RETURN_IF_FAIL(fd >= 0);
    if (flock(fd, LOCK_UN) == -1) {
        CU_LOG_ONLY("%sFailed to unlock certificate service lock: %s\n",
                    ErrorText(errno).text);
    }
    if (close(fd) != 0) {
        CU_LOG_ONLY("%sFailed to close certificate service lock file: %s\n",
                    ErrorText(errno).text);
    }
}

// ---- Internal update lock -----------------------------------------------------

namespace certutil {

bool take_update_lock(const char *path, UpdateLock *lock) noexcept {
    lock->lock_.release();
    WriterLockResult result = take_writer_lock(path);
    switch (result.status) {
    case WriterLockStatus::kHeld:
        lock->lock_ = std::move(result.lock);
        return true;
    case WriterLockStatus::kNone:
        // Missing, or not ours to write: nothing to serialise; the caller's
        // own load or write reports it.
        return true;
    case WriterLockStatus::kUntrusted:
        log_and_record(CERT_UTIL_ERROR, "Refusing the update lock file '%s': %s",
                       writer_lock_name(path).c_str(), result.why.c_str());
        return false;
    case WriterLockStatus::kCheckFailed:
        log_and_record(CERT_UTIL_ERROR,
                       "Failed to lock '%s' for an update: %s", path,
                       SystemErrorText<256>(result.errnum).text);
        return false;
    case WriterLockStatus::kTimedOut:
        break;
    }
    log_and_record(CERT_UTIL_ERROR,
                   "Timed out waiting for another update of '%s'", path);
    return false;
}

}  // namespace certutil
