// SPDX-License-Identifier: MIT
// The store transaction of certstore.
//
// One certificate lives in three places: its registry entry, its property
// record and its file in the store folder.  certstore changes them as one:
//
//  - The store lock, flock() on "/etc/certs/mgmt/certstore.lock", is taken
//    exclusive by the commands that change the store and shared by those
//    that only read it, so a reader never sees a half-done change made by
//    certstore.  The wait is bounded (30 s); after a second the waiter says
//    on stderr what it waits for.  The exclusive holder writes its pid into
//    the lock file, so that waiters can name it.  A changer that waits
//    holds a gate (an open-file-description lock on the lock file's first
//    byte) for which new readers wait, so overlapping readers cannot starve
//    it.
//  - The journal, "/etc/certs/mgmt/certstore.journal" (journal.h), is
//    written durably before the first change and removed durably after the
//    last.  It lists the change's steps and its point of no return.
//  - Once the lock is held, an interrupted transaction (a journal found) is
//    settled first (settle.h): undone before its point of no return,
//    finished after it.  Then the tool's own temporary files
//    (".certstore-XXXXXX") are swept.  Every step looks first, so a
//    settlement that is interrupted itself is simply settled again by the
//    next command.
//
// Programs that use the library directly are not under this lock; the
// library's own locks still apply to them.
//
// The one durable write of the tool, write_file_durably(), and its
// temporary-name prefix kTempPrefix are declared in certstore.h.
#ifndef CERTSTORE_TRANSACTION_H
#define CERTSTORE_TRANSACTION_H

#include "certstore.h"
#include "journal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// "/etc/certs/mgmt/certstore.lock".
std::string lock_path();

enum class LockMode { kShared, kExclusive };
enum class Recovery {
    kSettle,  // settle an interrupted transaction and sweep leftovers first
    kLeave,   // leave them for the caller to report (check without --repair)
};

// The store lock held by this command; released when destroyed.  Holds
// nothing when the store has no "/etc/certs/mgmt/" yet: there is then no
// store to protect, and the library reports what is missing.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(StoreLock &&other) noexcept;
    StoreLock &operator=(StoreLock &&other) noexcept;
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    ~StoreLock();

    bool held() const { return fd_ >= 0; }
    LockMode mode() const { return mode_; }

private:
    friend Result<StoreLock> lock_store(LockMode mode, Recovery recovery);
    // Opens the lock file (creating it where missing).
    Status open_file();
    // Takes the lock in mode, waiting until deadline (a monotonic time in
    // milliseconds); converts a lock held already.
    Status acquire(LockMode mode, std::int64_t deadline_ms);
    void release();

    int fd_ = -1;
    bool writable_ = false;  // opened for writing: can record the holder's pid
    bool locked_ = false;    // the flock() is held (in mode_)
    LockMode mode_ = LockMode::kShared;
};

// Takes the store lock.  With Recovery::kSettle an interrupted transaction
// is settled and leftovers are swept before this returns; a shared lock is
// upgraded for that and then taken shared again.  A shared caller that may
// not change the store (not permitted) only hears a warning on stderr.
// Fails (status 1, message says what held it) after the bounded wait.
Result<StoreLock> lock_store(LockMode mode, Recovery recovery);

// The interrupted transaction, if the journal is there; a failure, whose
// message names the journal and what is wrong with it, when it is not the
// tool's own or cannot be understood.
Result<std::optional<Journal>> pending_transaction();
// Settles the interrupted transaction (if any) and sweeps the leftovers;
// needs the exclusive lock (check --repair, and every command by way of
// lock_store).  *done (if given) takes what settling did, for people.  A
// journal that cannot be settled now stays.
Status settle_store(const StoreLock &lock, std::vector<std::string> *done = nullptr);

// Whether a file name (no folder) is one of the tool's temporary files.
bool is_temp_name(const std::string &name);
// Whether a file name (no folder) is one of the library's temporary names
// for the registry or the properties file (".NAME.tmp", ".NAME.old").
bool is_library_temp_name(const std::string &name);
// The leftover temporary files (full paths): the tool's own in the folders
// it writes (the store folder, the configuration folder and
// "/etc/certs/mgmt/"), and the library's for the registry and the
// properties file while no writer of the library is at work on them.
std::vector<std::string> leftover_files();

// A transaction of a changing command under the exclusive lock.  begin()
// writes the journal; commit() removes it.  Dropped without commit(), or
// after a failed step, abort() settles it as the journal says (the change
// undone before its point of no return, finished after it) and removes
// the journal; where that fails, the journal stays for the next command.
class Transaction {
public:
    explicit Transaction(const StoreLock &lock) : lock_(lock) {}
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    Status begin(const Journal &journal);
    Status commit();
    // Settles the transaction now; the failure that ended it stays the
    // caller's to report.
    void abort();

private:
    const StoreLock &lock_;
    std::optional<Journal> journal_;
};

}  // namespace certstore

#endif  // CERTSTORE_TRANSACTION_H
