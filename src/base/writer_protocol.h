// SPDX-License-Identifier: MIT
// The library's writer protocol for the files it rewrites whole (the
// registry and the properties file), in one place for the library, its
// platform layer and the tool:
//
//  - the temporary names of a write of NAME, ".NAME.tmp" (the new file) and
//    ".NAME.old" (the old file while the new one is not yet durable),
//    beside NAME;
//  - the writers' lock: flock() on ".NAME.lock" beside NAME, held for the
//    whole load-change-write cycle and its clean-up.  The writer creates
//    the lock file (mode 0600, never through a link) and removes it again
//    before it lets go, so that it exists only while a writer is at work
//    and only the writers can open it; a waiter that was granted the lock
//    on a file removed or replaced meanwhile opens and locks the file that
//    the name holds now.  A lock file is never used when it is not a
//    regular file, is accessible to group or others, or is owned by anyone
//    but the writer, NAME's owner or root.  A process that cannot create it
//    (no write access to the folder) takes no lock, as it could not write
//    NAME anyway;
//  - the probe "is a writer busy with NAME".
#ifndef CERTUTIL_WRITER_PROTOCOL_H
#define CERTUTIL_WRITER_PROTOCOL_H

#include "unique_fd.h"

#include <string>

namespace certutil {

// ".NAME.tmp", ".NAME.old" and ".NAME.lock" beside target.
std::string writer_temp_name(const std::string &target);
std::string writer_old_name(const std::string &target);
std::string writer_lock_name(const std::string &target);
// Whether name (a bare file name) is the ".tmp" or ".old" name of target.
bool is_writer_temp_name(const std::string &name, const std::string &target);

enum class WriterLockStatus {
    kHeld,         // lock holds the writers' lock of target
    kNone,         // no lock can be had here (no target, no write access to
                   // the folder or the lock file): go on without
    kUntrusted,    // the lock file is not one the protocol made: why says
    kCheckFailed,  // errnum: the lock file or target could not be examined
    kTimedOut,     // held elsewhere for the whole bounded wait
};

// The writers' lock held; released (its lock file removed) when it goes.
class WriterLock {
public:
    WriterLock() = default;
    WriterLock(WriterLock &&) noexcept = default;
    WriterLock &operator=(WriterLock &&other) noexcept;
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    ~WriterLock() { release(); }

    bool held() const noexcept { return static_cast<bool>(fd_); }
    void release() noexcept;

private:
    friend struct WriterLockAccess;
    UniqueFd fd_;
    std::string path_;
};

struct WriterLockResult {
    WriterLockStatus status = WriterLockStatus::kNone;
    int errnum = 0;
    std::string why;
    WriterLock lock;
};

// How often and how long an update waits: in pauses that double from 1 ms
// up to 64 ms, 30 s in all, and at most this many lock calls (also the
// bound on a lock file that keeps being replaced under the waiter).
inline constexpr long kWriterLockWaitMs = 30000;
inline constexpr int kWriterLockAttempts = 1 << 16;

// Takes the writers' lock of target, waiting as above.
WriterLockResult take_writer_lock(const std::string &target) noexcept;
// One attempt, no wait: kHeld, kTimedOut (held elsewhere), or as above.
WriterLockResult try_writer_lock(const std::string &target) noexcept;

// Whether a writer holds target's writers' lock now: kUnknown where the
// lock file cannot be opened or is not to be trusted.
enum class WriterState { kIdle, kBusy, kUnknown };
WriterState writer_state(const std::string &target) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_WRITER_PROTOCOL_H
