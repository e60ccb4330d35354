// SPDX-License-Identifier: MIT
// The store lock of certstore: flock() on "/etc/certs/mgmt/certstore.lock",
// exclusive for the commands that change the store and shared for those
// that only read it, so that a reader never sees a half-done change made
// by certstore.
//
//  - The lock file is created by the running command, owned by it, mode
//    0600, never through a link; one of another mode (an older tool's 0644)
//    is replaced by a new one, and anything else in its place (a link, a
//    folder, a file of another owner) is refused.  So only the store's
//    writers can open it, and nobody else can hold up a change.
//  - The lock is taken on the base layer's protocol for locking the file
//    that a path names (current_file_lock.h): a lock granted on a lock file
//    replaced meanwhile is taken again on the one at the path, three times
//    at most and within the wait.
//  - The wait is bounded (30 s); after a second the waiter says on stderr
//    what it waits for.  The exclusive holder writes its pid into the lock
//    file, so that waiters can name it.
//  - A changer that waits holds a gate (an open-file-description lock on
//    the lock file's first byte) for which new readers wait, so that
//    overlapping readers cannot starve it.
//  - A reader who may not open the lock file (a user other than the
//    store's writers) reads without it and checks its read instead: see
//    read_consistently().
#ifndef CERTSTORE_STORE_LOCK_H
#define CERTSTORE_STORE_LOCK_H

#include "output/result.h"

#include "unique_fd.h"

#include <cstdint>
#include <functional>
#include <string>

namespace certstore {

// "/etc/certs/mgmt/certstore.lock".
std::string lock_path();

// Whether another program holds the library's service lock just now: a
// read that failed then gave up waiting, and another read would wait as
// long once more.
bool service_lock_busy();

enum class LockMode { kShared, kExclusive };

// The store lock held by this command; released when destroyed.  Holds
// nothing when the store has no "/etc/certs/mgmt/" yet (there is then no
// store to protect, and the library reports what is missing), or when this
// user may not open the lock file (a reader; see read_consistently()).
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(StoreLock &&other) noexcept = default;
    StoreLock &operator=(StoreLock &&other) noexcept;
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock();

    bool held() const { return static_cast<bool>(fd_); }
    LockMode mode() const { return mode_; }

    // Opens the lock file (creating it where missing).
    Status open();
    // Takes the lock in mode, waiting until deadline (store_lock_deadline());
    // converts a lock held already.
    Status acquire(LockMode mode, std::int64_t deadline_ms);

private:
    void release() noexcept;

    certutil::UniqueFd fd_;
    bool locked_ = false;  // the flock() is held (in mode_)
    LockMode mode_ = LockMode::kShared;
};

// The end of the wait for the store lock that starts now.
std::int64_t store_lock_deadline();

// Whether this command reads without the store lock (see above).
bool reading_without_lock();
// Runs read.  For a command that reads without the store lock, it also
// checks that no change of certstore overlapped the read: no change
// was under way (no journal, no exclusive holder of the lock at work), and
// the files and folders of the store had the same stamps, before and after.
// A read that a change overlapped is run again (at most 20 reads), after
// waiting (at most 2 s in all) for the change under way to end; a journal
// that stays (an interrupted change, which only the store's writers can
// settle) gets a warning and the read as it is.  Everything that a command
// reports must come from one read: a read_consistently() inside read runs
// as part of it.
Status read_consistently(const std::function<Status()> &read);
// Marks the point between two reads of a reader without the lock (a step of
// the test hooks, see test_step.h).
void between_reads();

}  // namespace certstore

#endif  // CERTSTORE_STORE_LOCK_H
