// SPDX-License-Identifier: MIT
// The store transaction: settling an interrupted transaction under the
// store lock, and the transaction of a changing command.
#include "store/transaction.h"

#include "output/output.h"
#include "output/result.h"
#include "store/journal.h"
#include "store/leftovers.h"
#include "store/settle.h"
#include "store/store_lock.h"
#include "store/test_step.h"

#include "cert_util.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>

namespace certstore {
namespace {

// Takes the store lock, settles under it what an interrupted command left behind, and carries a
// changing command from begin() to commit() or abort(). lock_store() goes through settle_store(),
// which reads the journal from disk and passes it to settle_journal(); abort() enters
// settle_journal() directly with the copy kept in journal_. A journal on disk stands for
// unfinished work, so begin() has to come before a command's first change and commit() after its
// last.
bool journal_exists() {
    struct stat st {};
    return lstat(journal_path().c_str(), &st) == 0;
}

bool staged_exists() {
    struct stat st {};
    return lstat(staged_folder().c_str(), &st) == 0;
}

// Settles journal and removes it; tells what it did on stderr (and in
// *done) where told is set, and always what it left alone.
Status settle_journal(const Journal &journal, std::vector<std::string> *done, bool told = true) {
    // Settling comes before the removals: when it fails, the journal is still on disk and a later
    // command can try again.
    const Result<Settlement> settled = settle(journal);
    if (!settled.ok()) {
        return settled.failure();
    }
    if (Status removed = remove_journal(); !removed.ok()) {
        return removed;
    }
    // Staged contents go after the journal. A stop between the two removals leaves them without a
    // journal, and settle_store() removes them then.
    if (Status removed = remove_staged(); !removed.ok()) {
        return removed;
    }
    // Parts left alone still end in success with the journal gone, but *done gets no line for
    // them.
    if (!settled.value().left_alone.empty()) {
        warn("left " + describe(journal) +
             " unsettled, its journal removed: " + join(settled.value().left_alone, "; "));
    } else if (told) {
        const std::string line =
            (settled.value().finished ? "finished " : "undid ") + describe(journal);
        fprintf(stderr, "certstore: %s\n", line.c_str());
        if (done != nullptr) {
            done->push_back(line);
        }
    }
    return success();
}

}  // namespace

Result<StoreLock> lock_store(LockMode mode, Recovery recovery) {
    StoreLock lock;
    if (Status opened = lock.open(); !opened.ok()) {
        return opened.failure();
    }
    if (!lock.held()) {
        return lock;
    }
    // One deadline covers up to three acquire() calls, so a reader that has to settle does not
    // start a new wait each time the mode changes.
    const std::int64_t deadline = store_lock_deadline();
    if (Status taken = lock.acquire(mode, deadline); !taken.ok()) {
        return taken.failure();
    }
    if (recovery == Recovery::kLeave) {
        return lock;
    }
    if (mode == LockMode::kExclusive) {
        // A changing command stops here if settling fails, so it never starts on top of an
        // unsettled change. A reader only warns and goes on.
        if (Status settled = settle_store(lock); !settled.ok()) {
            return settled.failure();
        }
        return lock;
    }
    // These checks only decide whether to upgrade. settle_store() reads the journal again under
    // the exclusive lock, so it does not rely on what was seen here.
    if (!journal_exists() && !staged_exists() && leftover_files().empty()) {
        return lock;
    }
    // A reader that finds an interrupted change settles it first, under the
    // exclusive lock, and then reads under the shared lock again.
    if (Status taken = lock.acquire(LockMode::kExclusive, deadline); !taken.ok()) {
        return taken.failure();
    }
    if (Status settled = settle_store(lock); !settled.ok()) {
        // A journal that is refused says itself what to do with it; a
        // settlement that failed may succeed when tried again.
        fprintf(stderr, "certstore: warning: %s%s\n", settled.failure().message.c_str(),
                pending_transaction().ok() ? "; run 'certstore check --repair'" : "");
    }
    if (Status taken = lock.acquire(LockMode::kShared, deadline); !taken.ok()) {
        return taken.failure();
    }
    return lock;
}

// ---- Settling ----------------------------------------------------------------------

Result<std::optional<Journal>> pending_transaction() { return read_journal(); }

Status settle_store(const StoreLock &lock, std::vector<std::string> *done) {
    if (!lock.held()) {
        return success();
    }
    if (lock.mode() != LockMode::kExclusive) {
        return fail("settling the store needs the exclusive store lock");
    }
    Result<std::optional<Journal>> pending = read_journal();
    if (!pending.ok()) {
        return pending.failure();
    }
    if (const std::optional<Journal> &journal = pending.value()) {
        // A failure returns before the staged contents and leftovers are touched, so they stay
        // along with the journal.
        if (Status settled = settle_journal(*journal, done); !settled.ok()) {
            return Failure{settled.failure().code, "cannot settle " + describe(*journal) + ": " +
                                                       settled.failure().message};
        }
    }
    // Contents staged for an apply whose journal was never written.
    if (Status removed = remove_staged(); !removed.ok()) {
        return removed;
    }
    return sweep_leftovers();
}

// ---- Transactions ------------------------------------------------------------------

Transaction::~Transaction() { abort(); }

Status may_change(const StoreLock &lock) {
    if (lock.held() && lock.mode() == LockMode::kExclusive) {
        return success();
    }
    if (reading_without_lock()) {
        return fail("cannot open the store lock " + lock_path() +
                    " for a change (only the store's owner may change the store)");
    }
    return fail("no store lock: is the store there? (certstore init)");
}

Status Transaction::begin(const Journal &journal) {
    if (Status permitted = may_change(lock_); !permitted.ok()) {
        return permitted;
    }
    if (Status written = write_journal(journal); !written.ok()) {
        return written;
    }
    // Set only after the write succeeded: after a failed begin() the destructor finds no journal_
    // and settles nothing.
    journal_ = journal;
    test_step("journal written");
    return success();
}

Status Transaction::commit() {
    if (Status removed = remove_journal(); !removed.ok()) {
        return removed;
    }
    if (Status removed = remove_staged(); !removed.ok()) {
        return removed;
    }
    // Once this is cleared, the abort() in the destructor does nothing.
    journal_.reset();
    test_step("journal removed");
    return success();
}

void Transaction::abort() {
    if (!journal_) {
        return;
    }
    const Journal journal = *journal_;
    // Cleared before settling, so an explicit abort() followed by the destructor settles once,
    // even when the first attempt fails.
    journal_.reset();
    if (Status settled = settle_journal(journal, nullptr, false); !settled.ok()) {
        fprintf(stderr,
                "certstore: cannot settle %s now: %s; the next certstore command "
                "settles it\n",
                describe(journal).c_str(), settled.failure().message.c_str());
    }
}

}  // namespace certstore
