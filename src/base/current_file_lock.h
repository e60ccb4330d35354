// SPDX-License-Identifier: MIT
// Locking the file that a path names, in one protocol for every lock of the
// library and the tool: open the file, lock the descriptor, and check that
// the descriptor still names the file at the path; a file replaced by a
// rename meanwhile is opened and locked again.  The lock call itself, the
// wait between refused attempts and (where the caller brings one) the open
// with the checks of what it opened are the caller's.
#ifndef CERTUTIL_CURRENT_FILE_LOCK_H
#define CERTUTIL_CURRENT_FILE_LOCK_H

#include "file_trust.h"
#include "unique_fd.h"

#include <sys/types.h>

namespace certutil {

// How long a lock is waited for: at most max_attempts lock calls (a lock
// granted on a replaced file counts as one), and pause() after each refused
// one.  pause() returns false when the wait is over; state is its own.
struct WaitPolicy {
    int max_attempts;
    bool (*pause)(void *state) noexcept;
    void *state;
};

// How the file is opened (open(path, open_flags, create_mode)) and locked,
// and how the path is looked at when the locked descriptor is checked.
struct LockKind {
    int open_flags;
    int (*try_lock)(int fd, void *state) noexcept;  // 0, or -1 with errno
    mode_t create_mode = 0;                         // with O_CREAT in open_flags
    Lookup lookup = Lookup::kFollow;
    // Where set, opens (and vets) the file in place of open(): a descriptor,
    // or -1 with errno.  Called again for each file replaced meanwhile.
    int (*open_file)(const char *path, void *state) noexcept = nullptr;
    void *state = nullptr;  // of try_lock and open_file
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

// The exclusive flock() of fd, without waiting: a try_lock.
int flock_exclusive(int fd, void *state) noexcept;

// Errors of a lock attempt that mean "held elsewhere, try again": EINTR,
// EAGAIN (EWOULDBLOCK) and EACCES.
bool is_retryable_lock_error(int errnum) noexcept;

LockResult lock_current_file(const char *path, const LockKind &kind,
                             const WaitPolicy &wait) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_CURRENT_FILE_LOCK_H
