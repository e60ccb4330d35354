// SPDX-License-Identifier: MIT
// The store transaction of certstore.
//
// One certificate lives in three places: its registry entry, its property
// record and its file in the store folder.  certstore changes them as one:
//
//  - The store lock (store_lock.h) is taken exclusive by the commands that
//    change the store and shared by those that only read it.
//  - The journal, "/etc/certs/mgmt/certstore.journal" (journal.h), is
//    written durably before the first change and removed durably after the
//    last.  It lists the change's steps and its point of no return.
//  - Once the lock is held, an interrupted transaction (a journal found) is
//    settled first (settle.h): undone before its point of no return,
//    finished after it.  Then the tool's own temporary files
//    (leftovers.h) are swept.  Every step looks first, so a
//    settlement that is interrupted itself is simply settled again by the
//    next command.
//
// Programs that use the library directly are not under this lock; the
// library's own locks still apply to them.
//
// The one durable write of the tool, write_file_durably(), and its
// temporary-name form (kTempPrefix, kTempSuffix) are declared in
// store_file.h.
#ifndef CERTSTORE_TRANSACTION_H
#define CERTSTORE_TRANSACTION_H

#include "output/result.h"
#include "store/journal.h"
#include "store/store_lock.h"
#include "store/test_step.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

enum class Recovery {
    kSettle,  // settle an interrupted transaction and sweep leftovers first
    kLeave,   // leave them for the caller to report (check without --repair)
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

// Whether lock lets this user change the store: the exclusive store lock is
// held.  A user who may not open the lock file is told that only the store's
// owner may change the store.  Transaction::begin() asks it; a command that
// looks into files before (remove) asks it first, so that a missing right is
// reported as such.
Status may_change(const StoreLock &lock);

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
    // Whether the journal is written and not yet removed.
    bool begun() const { return journal_.has_value(); }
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
