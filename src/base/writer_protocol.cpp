// SPDX-License-Identifier: MIT
#include "writer_protocol.h"

#include "current_file_lock.h"
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace certutil {
namespace {

std::string beside(const std::string &target, const char *suffix) {
    const std::string::size_type slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : folder_of(target);
    return (folder == "/" ? "" : folder) + "/." + base + suffix;
}

constexpr long kMaxStepMs = 64;

struct Wait {
    long waited_ms = 0;
    long step_ms = 1;
};

bool pause_update(void *state) noexcept {
    auto *wait = static_cast<Wait *>(state);
    if (wait->waited_ms >= kWriterLockWaitMs) {
        return false;
    }
    // The last pause ends the wait exactly at its bound.
    const long ms = std::min(wait->step_ms, kWriterLockWaitMs - wait->waited_ms);
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    wait->waited_ms += ms;
    wait->step_ms = std::min(wait->step_ms * 2, kMaxStepMs);
    return true;
}

bool no_pause(void *) noexcept { return false; }

int flock_exclusive(int fd) noexcept { return flock(fd, LOCK_EX | LOCK_NB); }

// Why the open lock file fd may not be used, or "" when it may.  owner is
// the target's owner.
std::string distrust(const struct stat &st, uid_t owner) {
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if ((st.st_mode & 022) != 0) {
        return "writable by group or others";
    }
    if (st.st_uid != owner && st.st_uid != 0) {
        return "owned by user " + std::to_string(st.st_uid);
    }
    return "";
}

// Opens (creating where missing) the lock file of target, checks that it
// may be trusted and takes the lock as the wait says.
WriterLockResult lock_target(const std::string &target, const WaitPolicy &wait) noexcept {
    WriterLockResult result;
    struct stat guarded {};
    if (stat(target.c_str(), &guarded) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
            return result;  // kNone: the caller's load reports the file
        }
        result.status = WriterLockStatus::kCheckFailed;
        result.errnum = errno;
        return result;
    }
    const std::string lock_path = writer_lock_name(target);
    // A new lock file gets the target's owner; one that cannot is removed
    // again, so that no lock file of a wrong owner stays.
    {
        struct stat st {};
        if (lstat(lock_path.c_str(), &st) != 0 && errno == ENOENT) {
            UniqueFd made(open(lock_path.c_str(),
                               O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                               0600));
            if (made && (fchown(made.get(), guarded.st_uid, guarded.st_gid) != 0 ||
                         fchmod(made.get(), 0600) != 0)) {
                unlink(lock_path.c_str());
                return result;  // kNone
            }
            if (!made && errno != EEXIST) {
                return result;  // kNone: no write access to the folder
            }
        }
    }
    // Opened afresh whenever the file at lock_path was replaced; without
    // O_NONBLOCK a FIFO planted there would hang the open.
    const LockKind kind{O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                        flock_exclusive};
    LockResult locked = lock_current_file(lock_path.c_str(), kind, wait);
    switch (locked.status) {
    case LockStatus::kHeld:
        break;
    case LockStatus::kOpenFailed:
        if (locked.errnum == ELOOP) {
            result.status = WriterLockStatus::kUntrusted;
            result.why = "a symbolic link";
        }
        // Otherwise kNone: not ours to open (no write access), or gone.
        return result;
    case LockStatus::kLockFailed:
        return result;  // no locks here: go on without
    case LockStatus::kCheckFailed:
        result.status = WriterLockStatus::kCheckFailed;
        result.errnum = locked.errnum;
        return result;
    case LockStatus::kTimedOut:
        result.status = WriterLockStatus::kTimedOut;
        return result;
    }
    struct stat st {};
    if (fstat(locked.fd.get(), &st) != 0) {
        result.status = WriterLockStatus::kCheckFailed;
        result.errnum = errno;
        return result;
    }
    result.why = distrust(st, guarded.st_uid);
    if (!result.why.empty()) {
        result.status = WriterLockStatus::kUntrusted;
        return result;
    }
    result.status = WriterLockStatus::kHeld;
    result.lock = std::move(locked.fd);
    return result;
}

}  // namespace

std::string writer_temp_name(const std::string &target) { return beside(target, ".tmp"); }
std::string writer_old_name(const std::string &target) { return beside(target, ".old"); }
std::string writer_lock_name(const std::string &target) { return beside(target, ".lock"); }

bool is_writer_temp_name(const std::string &name, const std::string &target) {
    const std::string::size_type slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return name == "." + base + ".tmp" || name == "." + base + ".old";
}

WriterLockResult take_writer_lock(const std::string &target) noexcept {
    Wait state;
    return lock_target(target, WaitPolicy{kWriterLockAttempts, pause_update, &state});
}

WriterLockResult try_writer_lock(const std::string &target) noexcept {
    return lock_target(target, WaitPolicy{kWriterLockAttempts, no_pause, nullptr});
}

WriterState writer_state(const std::string &target) noexcept {
    const std::string lock_path = writer_lock_name(target);
    UniqueFd fd(open(lock_path.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // No lock file: no writer of this protocol has been at work.
        return errno == ENOENT ? WriterState::kIdle : WriterState::kUnknown;
    }
    struct stat st {};
    struct stat guarded {};
    if (fstat(fd.get(), &st) != 0 || stat(target.c_str(), &guarded) != 0 ||
        !distrust(st, guarded.st_uid).empty()) {
        return WriterState::kUnknown;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return WriterState::kIdle;  // closing fd lets go at once
    }
    return errno == EWOULDBLOCK ? WriterState::kBusy : WriterState::kUnknown;
}

}  // namespace certutil
