// SPDX-License-Identifier: MIT
// certstore rehash: rebuild the CA folder from the store.
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include <stdio.h>

namespace certstore {
namespace {

// Takes the exclusive lock before planning, since the sync changes the CA folder; a lock or step
// failure returns what report() gives, while foreign entries only cause warnings and still return
// 0.
int rehash() {
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    // Under a journal of its own, so that a stopped rehash is done again
    // by the next command.
    Plan plan;
    plan.journal.command = CommandKind::kRehash;
    // Zero puts the point of no return before the first step, so a stopped rehash is carried
    // forward, not undone; install leaves this unset so that its steps can be undone.
    plan.journal.no_return = 0;
    plan.add(Step::sync_ca_folder());
    Transaction transaction(lock.value());
    CaFolderReport rebuilt;
    // The sync step fills rebuilt, which is read only once done is known to be ok.
    const Status done = carry_out(&transaction, plan, &rebuilt);
    if (!done.ok()) {
        // The abort settles the journal while the lock is still held, before the failure is
        // reported.
        transaction.abort();
        return report(done.failure());
    }
    // A folder that already matches the store leaves changed at 0, so no completed change is
    // announced, though the summary below still prints, ending in "0 made, replaced or removed".
    if (rebuilt.changed != 0) {
        change_complete("rehash");
    }
    for (const std::string &path : rebuilt.foreign) {
        warn("left alone " + quoted_path(path) + ": certstore did not make it");
    }
    printf("rehashed %s: %zu names of CAs, %zu made, replaced or removed\n",
           printable(ca_folder()).c_str(), rebuilt.names, rebuilt.changed);
    return 0;
}

// The command line goes unread because kRehashCommand declares no options and 0 arguments.
int run_rehash(const CommandLine &) { return rehash(); }

}  // namespace

const Command kRehashCommand = {
    "rehash",
    run_rehash,
    "rehash",
    "rebuild the CA folder from the store",
    "Makes the CA folder, /etc/certs/mgmt/ca/, hold for every certificate of\n"
    "type \"ca\" in the store the name that OpenSSL's -CApath lookup finds:\n"
    "\"<subject hash>.<n>\", a symbolic link to the store's file, n counted\n"
    "from 0 without a gap among the CAs of one subject hash; and for the CRL\n"
    "file, \"<issuer hash>.r0\" per issuer hash of its CRLs.  Names of the\n"
    "tool's that nothing needs any more are removed.  Idempotent: a folder\n"
    "that matches the store is not changed.  Entries that certstore did not\n"
    "make are left alone and named in a warning on stderr.  install --ca,\n"
    "replace and remove keep the folder up to date by themselves.\n",
    {},
    0,
    false};

}  // namespace certstore
