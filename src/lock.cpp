// SPDX-License-Identifier: MIT
// The library's two locks on a file: the service lock (flock(), exported
// through cert_util_lock and cert_util_unlock) and the internal update lock
// (an open-file-description lock).  Both follow one protocol, written once
// in lock_current_file(): open the file, lock the descriptor, and check
// that the descriptor still names the file at the path; a file replaced by
// a rename meanwhile is opened and locked again.  Only the wait between
// refused attempts and the words of a failure differ: each lock gives its
// policy and its reports, and report_failure() picks the report.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace certutil {
namespace {

// ---- The protocol -------------------------------------------------------------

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

// Errors of a lock attempt that mean "held elsewhere, try again".
bool is_retryable(int errnum) noexcept {
    return errnum == EINTR || errnum == EAGAIN || errnum == EACCES;
}

// How long a lock is waited for: at most max_attempts lock calls (a lock
// granted on a replaced file counts as one), and pause() after each refused
// one.  pause() returns false when the wait is over; state is its own.
struct WaitPolicy {
    int max_attempts;
    bool (*pause)(void *state) noexcept;
    void *state;
};

// How the file is opened and locked.
struct LockKind {
    int open_flags;
    int (*try_lock)(int fd) noexcept;  // 0, or -1 with errno
};

enum class LockStatus {
    kHeld,         // fd holds the lock on the file that path names
    kOpenFailed,   // errnum: open()
    kLockFailed,   // errnum: the lock call, with an error that is not retryable
    kCheckFailed,  // errnum: the identity check could not be made
    kTimedOut,     // the wait is over
};

struct LockResult {
    LockStatus status = LockStatus::kTimedOut;
    int errnum = 0;
    UniqueFd fd;
};

LockResult lock_current_file(const char *path, const LockKind &kind,
                             const WaitPolicy &wait) noexcept {
    LockResult result;
    UniqueFd fd;
    for (int attempt = 0; attempt < wait.max_attempts; ++attempt) {
        if (!fd) {
            fd.reset(open(path, kind.open_flags));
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
        if (!is_retryable(errnum)) {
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

// The system's text for an error number, as the locks' messages give it.
using ErrorText = SystemErrorText<512>;

using Report = void (*)(const char *path, const char *detail) noexcept;

// What one lock says when it is not had: a report for each way of
// failing, given the path and the detail (the system's text of the error,
// or "time out").  A null report: for this lock that is no failure, and
// its caller goes on without the lock.
struct LockReports {
    Report open_failed;
    Report lock_failed;
    Report check_failed;
    Report timed_out;
};

// Reports why result holds no lock.  False when nothing was reported: the
// lock is held, or its failure is none for this lock.
bool report_failure(const LockResult &result, const char *path,
                    const LockReports &reports) noexcept {
    Report report = nullptr;
    switch (result.status) {
    case LockStatus::kHeld:
        return false;
    case LockStatus::kOpenFailed:
        report = reports.open_failed;
        break;
    case LockStatus::kLockFailed:
        report = reports.lock_failed;
        break;
    case LockStatus::kCheckFailed:
        report = reports.check_failed;
        break;
    case LockStatus::kTimedOut:
        report = reports.timed_out;
        break;
    }
    if (report == nullptr) {
        return false;
    }
    const ErrorText text(result.errnum);
    report(path, result.status == LockStatus::kTimedOut ? "time out" : text.text);
    return true;
}

// ---- Service lock ---------------------------------------------------------------

constexpr int kServiceLockAttempts = 32;

int flock_exclusive(int fd) noexcept { return flock(fd, LOCK_EX | LOCK_NB); }

// One second after every refused attempt; the attempts bound the wait.
bool pause_one_second(void *) noexcept {
    sleep(1);
    return true;
}

void report_service_acquire(const char *, const char *detail) noexcept {
    CU_LOG_ONLY("%sFailed to acquire certificate service lock: %s\n", detail);
}

// The service lock's messages are logged only, never recorded.
constexpr LockReports kServiceReports{
    [](const char *path, const char *detail) noexcept {
        CU_LOG_ONLY("%sFailed to open certificate service file '%s': %s\n",
                    path, detail);
    },
    report_service_acquire,
    [](const char *path, const char *detail) noexcept {
        CU_LOG_ONLY("%sFailed to check certificate service file '%s': %s\n",
                    path, detail);
    },
    report_service_acquire,
};

}  // namespace
}  // namespace certutil

using namespace certutil;

CU_API int cert_util_lock(int *fd, const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(fd != NULL, 1);
    if (path == nullptr) {
        kServiceReports.open_failed("(null)", ErrorText(EFAULT).text);
        return 1;
    }
    // Read only and nothing else: the file is never created.
    const LockKind kind{O_RDONLY, flock_exclusive};
    const WaitPolicy wait{kServiceLockAttempts, pause_one_second, nullptr};
    LockResult lock = lock_current_file(path, kind, wait);
    if (lock.status == LockStatus::kHeld) {
        *fd = lock.fd.release();
        return 0;
    }
    report_failure(lock, path, kServiceReports);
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
namespace {

// How long an update waits for another update of the same file, in pauses
// that double from 1 ms up to 64 ms.  An update holds the lock only for one
// load, change and synced write.
constexpr long kUpdateLockWaitMs = 30000;
constexpr long kUpdateLockMaxStepMs = 64;
// Lock calls at most: enough for the whole wait in its shortest steps, and
// a bound on a file that keeps being replaced under the waiter.
constexpr int kUpdateLockAttempts = 1 << 16;

struct UpdateWait {
    long waited_ms = 0;
    long step_ms = 1;
};

bool pause_update(void *state) noexcept {
    auto *wait = static_cast<UpdateWait *>(state);
    if (wait->waited_ms >= kUpdateLockWaitMs) {
        return false;
    }
    // The last pause ends the wait exactly at its bound.
    const long ms = std::min(wait->step_ms, kUpdateLockWaitMs - wait->waited_ms);
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    wait->waited_ms += ms;
    wait->step_ms = std::min(wait->step_ms * 2, kUpdateLockMaxStepMs);
    return true;
}

int ofd_lock_exclusive(int fd) noexcept {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &request);
}

// A file that cannot be opened for writing (missing, read-only) has nothing
// to serialise, and the caller's own load or write reports it; where the
// lock is not supported the update goes on without it.  The rest is
// recorded.
constexpr LockReports kUpdateReports{
    nullptr,
    nullptr,
    [](const char *path, const char *detail) noexcept {
        log_and_record(CERT_UTIL_ERROR, "Failed to lock '%s' for an update: %s",
                       path, detail);
    },
    [](const char *path, const char *) noexcept {
        log_and_record(CERT_UTIL_ERROR,
                       "Timed out waiting for another update of '%s'", path);
    },
};

}  // namespace

bool take_update_lock(const char *path, UpdateLock *lock) noexcept {
    lock->fd_.reset();
    UpdateWait state;
    const LockKind kind{O_WRONLY | O_CLOEXEC | O_NOCTTY, ofd_lock_exclusive};
    const WaitPolicy wait{kUpdateLockAttempts, pause_update, &state};
    LockResult result = lock_current_file(path, kind, wait);
    if (result.status == LockStatus::kHeld) {
        lock->fd_ = std::move(result.fd);
        return true;
    }
    return !report_failure(result, path, kUpdateReports);
}

}  // namespace certutil
