// SPDX-License-Identifier: MIT
// The store's two locks: the service lock (flock() on the file itself,
// exported through cert_util_lock and cert_util_unlock) and the internal
// update lock, the writers' lock of writer_protocol.h.  Both lock the file
// that a path names through lock_current_file() (current_file_lock.h); the
// service lock's failures are reported through report_failure(), the
// update lock's in take_update_lock().
#include "core_internal.h"
#include "store_core.h"

#include "current_file_lock.h"
#include "writer_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace certutil {
namespace {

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
        CU_LOG_ONLY("%sFailed to open certificate service file '%s': %s\n", path, detail);
    },
    report_service_acquire,
    [](const char *path, const char *detail) noexcept {
        CU_LOG_ONLY("%sFailed to check certificate service file '%s': %s\n", path, detail);
    },
    report_service_acquire,
};

}  // namespace

int take_service_lock(int *fd, const char *path) noexcept {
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

void release_service_lock(int fd) noexcept {
    if (flock(fd, LOCK_UN) == -1) {
        CU_LOG_ONLY("%sFailed to unlock certificate service lock: %s\n", ErrorText(errno).text);
    }
    if (close(fd) != 0) {
        CU_LOG_ONLY("%sFailed to close certificate service lock file: %s\n", ErrorText(errno).text);
    }
}

}  // namespace certutil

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
        log_and_record(CERT_UTIL_ERROR, "Failed to lock '%s' for an update: %s", path,
                       ErrorText(result.errnum).text);
        return false;
    case WriterLockStatus::kTimedOut:
        break;
    }
    log_and_record(CERT_UTIL_ERROR, "Timed out waiting for another update of '%s'", path);
    return false;
}

}  // namespace certutil
