// SPDX-License-Identifier: MIT
#include "writer_protocol.h"

#include "current_file_lock.h"
#include "file_io.h"
#include "file_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace certutil {

struct WriterLockAccess {
    static void set(WriterLock *lock, UniqueFd fd, const std::string &path) {
        lock->fd_ = std::move(fd);
        lock->path_ = path;
    }
};

namespace {

std::string beside(const std::string &target, const char *suffix) {
    const std::string folder = folder_of(target);
    return (folder == "/" ? "" : folder) + "/." + base_name_of(target) + suffix;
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

// A lock file of the writers: a regular file of the writer, the target's
// owner (owner) or root, with none of the forbidden permission bits.
FileTrust writers_file(uid_t owner, mode_t forbidden) {
    FileTrust rule;
    rule.also_owner = owner;
    rule.forbidden = forbidden;
    return rule;
}

// Why the open lock file is not the writers' at all, or "".
std::string foreign(const struct stat &st, uid_t owner) {
    switch (distrust_of(st, writers_file(owner, 0))) {
    case Distrust::kType:
        return "not a regular file";
    case Distrust::kOwner:
        return "owned by user " + std::to_string(st.st_uid);
    case Distrust::kMode:
    case Distrust::kTrusted:
        break;
    }
    return "";
}

// Creates (where missing) and locks the lock file of target, as the wait
// says, and checks that it may be trusted.
WriterLockResult lock_target(const std::string &target, const WaitPolicy &wait,
                             bool retry_open = true) noexcept {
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
    // Opened afresh whenever the file at lock_path went or was replaced;
    // without O_NONBLOCK a FIFO planted there would hang the open.
    const LockKind kind{O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                        flock_exclusive, 0600};
    LockResult locked = lock_current_file(lock_path.c_str(), kind, wait);
    switch (locked.status) {
    case LockStatus::kHeld:
        break;
    case LockStatus::kOpenFailed:
        if (locked.errnum == ELOOP) {
            result.status = WriterLockStatus::kUntrusted;
            result.why = "a symbolic link";
        } else if (locked.errnum == EISDIR) {
            result.status = WriterLockStatus::kUntrusted;
            result.why = "a folder";
        }
        // Otherwise kNone: no write access to the folder.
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
    result.why = foreign(st, guarded.st_uid);
    if (!result.why.empty()) {
        result.status = WriterLockStatus::kUntrusted;
        return result;
    }
    if (distrust_of(st, writers_file(guarded.st_uid, 077)) == Distrust::kMode) {
        // A writers' file that others may open too, and so lock (made
        // under another mode, or brought back so by a restore): whoever
        // opened it keeps a lock on a removed file, and the writers make a
        // new one.
        if (!retry_open || !still_names(locked.fd.get(), lock_path) ||
            unlink(lock_path.c_str()) != 0) {
            result.status = WriterLockStatus::kUntrusted;
            result.why = "open to group or others";
            return result;
        }
        locked.fd.reset();
        return lock_target(target, wait, false);
    }
    result.status = WriterLockStatus::kHeld;
    WriterLockAccess::set(&result.lock, std::move(locked.fd), lock_path);
    return result;
}

}  // namespace

WriterLock &WriterLock::operator=(WriterLock &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

void WriterLock::release() noexcept {
    if (!fd_) {
        return;
    }
    // The name goes while the lock is held, and only while it still names
    // this lock file: a waiter then finds its lock on a removed file and
    // locks a new one.
    const int saved = errno;
    if (still_names(fd_.get(), path_)) {
        unlink(path_.c_str());
    }
    fd_.reset();
    path_.clear();
    errno = saved;
}

std::string writer_temp_name(const std::string &target) { return beside(target, ".tmp"); }
std::string writer_old_name(const std::string &target) { return beside(target, ".old"); }
std::string writer_lock_name(const std::string &target) { return beside(target, ".lock"); }

bool is_writer_temp_name(const std::string &name, const std::string &target) {
    const std::string base = base_name_of(target);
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
    UniqueFd fd(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // No lock file: no writer is at work.
        return errno == ENOENT ? WriterState::kIdle : WriterState::kUnknown;
    }
    struct stat st {};
    struct stat guarded {};
    if (fstat(fd.get(), &st) != 0 || stat(target.c_str(), &guarded) != 0 ||
        !foreign(st, guarded.st_uid).empty()) {
        return WriterState::kUnknown;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // A writer that stopped left its lock file: nobody is at work.
        // Closing fd lets go at once.
        return WriterState::kIdle;
    }
    return errno == EWOULDBLOCK ? WriterState::kBusy : WriterState::kUnknown;
}

}  // namespace certutil
