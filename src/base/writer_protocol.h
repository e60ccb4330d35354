// SPDX-License-Identifier: MIT
// The library's writer protocol for the files it rewrites whole (the
// registry and the properties file), in one place for the library, its
// platform layer and the tool:
//
//  - the temporary names of a write of NAME, ".NAME.tmp" (the new file) and
//    ".NAME.old" (the old file while the new one is not yet durable),
//    beside NAME;
//  - the writers' lock: flock() on ".NAME.lock" beside NAME, held for the
//    whole load-change-write cycle and its clean-up.  The lock file has mode
//    0600 and the owner of NAME, so that only NAME's writers can open it;
//    it is created without following links, and it is never used when it
//    is not a regular file, is writable by group or others, or is owned by
//    anyone but NAME's owner or root.  A process that cannot open it (no
//    write access to the store) takes no lock, as it could not write
//    anyway;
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

struct WriterLockResult {
    WriterLockStatus status = WriterLockStatus::kNone;
    int errnum = 0;
    std::string why;
    UniqueFd lock;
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
