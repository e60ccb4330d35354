// SPDX-License-Identifier: MIT
// The store transaction of certstore.
//
// One certificate lives in three places: its registry entry, its property
// record and its file in the store folder.  certstore changes them as one:
//
//  - The store lock (store_lock.h) is taken exclusive by the commands that
//    change the store and shared by those that only read it.
//  - The journal, "/etc/certs/mgmt/certstore.journal", is written durably
//    before the first change and removed durably after the last.  It names
//    the command, the id, the certificate file and what each of the three
//    parts held before.
//  - Once the lock is held, an interrupted transaction (a journal found) is
//    settled first: an install is undone, a remove is finished.  Then the
//    tool's own temporary files (".certstore-XXXXXX") are swept.  Every
//    step is idempotent, so a settlement that is interrupted itself is
//    simply settled again by the next command.
//
// Programs that use the library directly are not under this lock; the
// library's own locks still apply to them.
//
// The one durable write of the tool, write_file_durably(), and its
// temporary-name prefix kTempPrefix are declared in certstore.h.
#ifndef CERTSTORE_TRANSACTION_H
#define CERTSTORE_TRANSACTION_H

#include "certstore.h"
#include "store_lock.h"
#include "test_step.h"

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

// What a transaction is about to change, as the journal records it.
struct Intent {
    std::string command;    // "install" (undone) or "remove" (finished)
    std::string id;
    std::string file_name;  // the certificate's file name in the registry
    std::string path;       // the certificate's file
    // What the three parts held before: the id's registry entry, its
    // property record, the file at path.
    bool had_entry = false;
    bool had_record = false;
    bool had_file = false;
    // remove: the file stays (another id's file, outside the store folder,
    // or missing).
    bool keep_file = false;
};

// The interrupted transaction, if the journal is there; a failure when the
// journal cannot be read or understood.
Result<std::optional<Intent>> pending_transaction();
// For messages: "an interrupted install of 'web' (file '/etc/...')", not
// yet made printable.
std::string describe(const Intent &intent);
// Settles the interrupted transaction (if any) and sweeps the leftovers;
// needs the exclusive lock (check --repair, and every command by way of
// lock_store).
Status settle_store(const StoreLock &lock);

// A transaction of a changing command under the exclusive lock.  begin()
// writes the journal; commit() removes it.  Dropped without commit(), or
// after a failed step, abort() undoes what was done so far (an install) or
// finishes it (a remove) and removes the journal.
class Transaction {
public:
    explicit Transaction(const StoreLock &lock) : lock_(lock) {}
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    Status begin(const Intent &intent);
    Status commit();
    // Removes the journal of a transaction that has changed nothing (or put
    // back what it changed).
    void cancel();
    // Settles the transaction now; the failure that ended it stays the
    // caller's to report.
    void abort();

private:
    const StoreLock &lock_;
    std::optional<Intent> intent_;
};

}  // namespace certstore

#endif  // CERTSTORE_TRANSACTION_H
