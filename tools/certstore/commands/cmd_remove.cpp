// SPDX-License-Identifier: MIT
// certstore remove: remove a certificate.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/test_step.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace certstore {
namespace {

struct RemoveOptions {
    std::string id;
};

// What a remove finds before it changes anything, and what it leaves
// alone: the parts that are missing already, and a file that is not the
// id's to remove.  Both are warnings once the rest is removed.
struct RemovePlan {
    Plan plan;
    std::string file_name;  // the file name that the registry entry holds
    std::string path;
    bool had_entry = false;
    bool had_record = false;
    // Of the record as it was read, where it could be read whole.
    std::optional<std::string> record_digest;
    bool ca = false;  // the record, as far as it could be read, is of a CA
    bool keep_file = true;
    std::vector<std::string> missing;  // "the registry entry", ...
    std::optional<std::string> kept;   // why the file stays
    // A CA's CRL goes with it where no other CA record shares its key: what
    // the CRL file keeps then ("": nothing, the file goes).
    std::optional<std::string> crl_contents;
    std::optional<std::string> crl_kept;  // why the CRL file stays as it is
};

// The plan of a remove: the record first, then the entry, then a CA's
// CRL and the record of the CRL file, then the file, each with what it
// takes away.  Its point of no return is its first step: until the record
// is gone nothing has changed that cannot be put back, and once it is gone
// the rest is finished (the CRL file then keeps what the CAs that are left
// sign).
Result<Plan> remove_plan_of(const std::string &id, const RemovePlan &plan) {
    Plan steps;
    Journal &journal = steps.journal;
    journal.command = CommandKind::kRemove;
    journal.id = id;
    if (plan.had_record) {
        // A record that cannot be read whole is removed whatever it holds.
        steps.add(Step::remove_record(plan.record_digest));
    }
    if (plan.had_entry) {
        steps.add(Step::remove_entry(plan.file_name));
    }
    if (plan.crl_contents) {
        if (Status planned = steps.add_crl_change(*plan.crl_contents); !planned.ok()) {
            return planned.failure();
        }
    }
    // A CA's names in the CA folder (and its CRL's) go before its file, so
    // none dangles.
    if (plan.ca) {
        steps.add(Step::sync_ca_folder());
    }
    if (!plan.keep_file) {
        const Result<std::optional<std::string>> digest = file_digest(plan.path);
        if (!digest.ok()) {
            return digest.failure();
        }
        if (digest.value()) {
            steps.add(Step::remove_file(plan.path, *digest.value()));
        }
    }
    journal.no_return = journal.steps.empty() ? 0 : 1;
    return steps;
}

// Where a CA's key signed a CRL of the CRL file and no other CA record
// shares that key, the CRL goes with the CA, or it would be a CRL that no
// CA of the store signed.  A CRL file that cannot be trusted as it is stays
// as it is (check names its damage).
Status plan_crl(const std::string &id, RemovePlan *plan) {
    const Result<std::vector<Record>> records = read_all_records();
    if (!records.ok()) {
        return records.failure();
    }
    StoreCas cas = store_cas(records.value());
    const Result<std::vector<CrlPtr>> crls = trusted_crls(cas.cas);
    if (!crls.ok()) {
        plan->crl_kept = "kept the CRL file as it is: " + crls.failure().message;
        return success();
    }
    cas.cas.erase(std::remove_if(cas.cas.begin(), cas.cas.end(),
                                 [&id](const StoreCa &ca) { return ca.id == id; }),
                  cas.cas.end());
    std::size_t dropped = 0;
    std::string contents = crls_signed_by(crls.value(), cas.cas, &dropped);
    if (dropped != 0) {
        plan->crl_contents = std::move(contents);
    }
    return success();
}

// Checks that every step of removing id can be done, before anything
// changes: the registry and the properties file can be read, and the file
// is known.  Fails for an id of which nothing is there (status 4).
Result<RemovePlan> plan_remove(const std::string &id) {
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    // The record read whole tells that it is there and what the journal
    // takes away, in one read; only where it cannot be read (there is none,
    // or it is damaged) do the ids of all records tell whether it is there.
    std::vector<Record> records;
    const Status read = read_records(id.c_str(), &records);
    bool has_record = read.ok() && records.size() == 1;
    const std::optional<std::string> digest =
        has_record ? record_digest(records.front()) : std::nullopt;
    if (!has_record) {
        if (!read.ok() && service_lock_busy()) {
            return read.failure();  // another read would wait as long again
        }
        const Result<std::vector<std::optional<std::string>>> ids = record_ids();
        if (!ids.ok()) {
            return ids.failure();
        }
        for (const std::optional<std::string> &record_id : ids.value()) {
            has_record = has_record || (record_id && *record_id == id);
        }
    }
    const std::string *entry = find_file(registry.value(), id);
    const std::string name = entry != nullptr ? *entry : store_file_name(id);
    const std::string path = registered_path(name);
    const std::optional<std::string> owner = other_owner(registry.value(), id, path);
    struct stat st {};
    const bool on_disk = lstat(path.c_str(), &st) == 0;
    if (entry == nullptr && !has_record && (!on_disk || owner)) {
        // The library's message for an unknown reference (status 4).
        const Result<std::string> file = registered_file(id);
        return file.ok() ? fail("no registry entry") : file.failure();
    }

    RemovePlan plan;
    plan.file_name = name;
    plan.path = path;
    plan.had_entry = entry != nullptr;
    plan.had_record = has_record;
    plan.record_digest = digest;
    plan.ca = !records.empty() && records.front().value(prop::type) == cert_util_type_ca();
    if (entry == nullptr) {
        plan.missing.emplace_back("the registry entry");
    }
    if (!has_record) {
        plan.missing.emplace_back("the properties");
    }
    if (!inside_store_folder(name)) {
        plan.kept = "kept " + quoted_path(path) + ": it is not in the store folder";
    } else if (is_store_own_file(path)) {
        // Whatever an entry says, a file of the store is never a
        // certificate's to remove.
        plan.kept = "kept " + quoted_path(path) + ": it is a file of the store itself";
    } else if (owner) {
        plan.kept = "kept " + quoted_path(path) + ": it is the file of " + quoted(*owner);
    } else if (!on_disk) {
        plan.missing.push_back("the certificate file " + quoted_path(path));
    } else if (S_ISDIR(st.st_mode)) {
        // No unlink() takes it, now or when a later command settles the
        // remove: what is in it needs a person's judgement.
        plan.kept = "kept " + quoted_path(path) + ": it is a directory";
    } else if (access(store_folder().c_str(), W_OK) != 0) {
        return fail("cannot remove " + quoted_path(path) + ": " + error_text(errno));
    } else {
        plan.keep_file = false;
    }
    if (plan.ca) {
        if (Status planned = plan_crl(id, &plan); !planned.ok()) {
            return planned.failure();
        }
    }
    Result<Plan> steps = remove_plan_of(id, plan);
    if (!steps.ok()) {
        return steps.failure();
    }
    plan.plan = std::move(steps.value());
    return plan;
}

// The changes of a remove, in the journal's order.  A failure ends in the
// transaction's abort, which settles the journal: before the record is gone
// nothing has changed; after it, the rest is finished (now, or by the next
// command where it cannot be done now).
Status apply_remove(Transaction *transaction, const RemovePlan &plan,
                    std::vector<std::string> *removed) {
    const Journal &journal = plan.plan.journal;
    if (Status done = carry_out(transaction, plan.plan); !done.ok()) {
        return done;
    }
    // What went, in the order in which people read it.
    for (const auto &[kind, what] :
         {std::pair<StepKind, std::string>{StepKind::kRemoveEntry, "registry entry"},
          {StepKind::kRemoveRecord, "properties"},
          {StepKind::kRemoveFile, printable(plan.path)}}) {
        for (const Step &step : journal.steps) {
            if (step.kind == kind && (kind != StepKind::kRemoveFile || step.path == plan.path)) {
                removed->push_back(what);
            }
        }
    }
    return success();
}

int remove(const RemoveOptions &options) {
    const std::string &id = options.id;
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("remove", id, lock.failure()));
    }
    // A store that exists but is not this user's to change: say so rather
    // than which of its files could not be removed.
    if (Status permitted = may_change(lock.value()); !permitted.ok() && reading_without_lock()) {
        return report(about("remove", id, permitted.failure()));
    }
    load_once_for(LoadFor::kRemove);
    const Result<RemovePlan> plan = plan_remove(id);
    if (!plan.ok()) {
        return report(about("remove", id, plan.failure()));
    }
    Transaction transaction(lock.value());
    std::vector<std::string> removed;
    if (Status applied = apply_remove(&transaction, plan.value(), &removed); !applied.ok()) {
        transaction.abort();
        return report(about("remove", id, applied.failure()));
    }
    change_complete("remove " + quoted(id));
    // What was missing already, or is not the id's to remove, does not make
    // the remove fail: everything of the id that was there is gone.
    if (!plan.value().missing.empty()) {
        warn("remove " + quoted(id) + ": already missing: " + join(plan.value().missing, ", "));
    }
    if (plan.value().kept) {
        warn("remove " + quoted(id) + ": " + *plan.value().kept);
    }
    if (plan.value().crl_kept) {
        warn("remove " + quoted(id) + ": " + *plan.value().crl_kept);
    }
    printf("removed %s: %s\n", quoted(id).c_str(), join(removed, ", ").c_str());
    if (plan.value().crl_contents) {
        printf("removed the CRL of %s from %s\n", quoted(id).c_str(),
               printable(store().crl_file).c_str());
    }
    return 0;
}

int run_remove(const CommandLine &line) {
    RemoveOptions options;
    options.id = line.arguments[0];
    return remove(options);
}

}  // namespace

const Command kRemoveCommand = {
    "remove",
    run_remove,
    "remove ID",
    "remove a certificate",
    "Removes the registry entry, the properties and the certificate file of\n"
    "ID; of a CA, also the CRL of its key, unless another CA shares the key.\n"
    "Parts that are missing already are named in a warning on stderr,\n"
    "and the rest is still removed (status 0); a file that another entry\n"
    "names, or that lies outside the store folder, is kept, with a warning.\n"
    "An ID of which no part is there fails with status 4.\n",
    {},
    1,
    false};

}  // namespace certstore
