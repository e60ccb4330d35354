// SPDX-License-Identifier: MIT
// certstore remove: remove a certificate.
#include "certstore.h"
#include "transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

struct RemoveOptions {
    std::string id;
};

// What a remove finds before it changes anything, and the parts that are
// missing already, reported once the rest is removed.
struct RemovePlan {
    Intent intent;
    std::vector<Failure> missing;
};

// Checks that every step of removing id can be done, before anything
// changes: the registry and the properties file can be read, and the file
// is known.  Fails for an id of which nothing is there.
Result<RemovePlan> plan_remove(const std::string &id) {
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    const Result<std::vector<std::optional<std::string>>> ids = record_ids();
    if (!ids.ok()) {
        return ids.failure();
    }
    const std::string *entry = find_file(registry.value(), id);
    bool has_record = false;
    for (const std::optional<std::string> &record_id : ids.value()) {
        has_record = has_record || (record_id && *record_id == id);
    }
    const std::string name = entry != nullptr ? *entry : store_file_name(id);
    const std::string path = registered_path(name);
    const std::optional<std::string> owner = other_owner(registry.value(), id, path);
    struct stat st {};
    const bool on_disk = lstat(path.c_str(), &st) == 0;
    if (entry == nullptr && !has_record && (!on_disk || owner)) {
        // The library's message for an unknown reference (status 4).
        const Result<std::string> file = registered_file(id);
        return file.ok() ? Failure{1, "no registry entry"} : file.failure();
    }

    RemovePlan plan;
    plan.intent = {"remove", id, name, path, entry != nullptr, has_record, on_disk, true};
    if (entry == nullptr) {
        // The library's message for the missing entry (status 4).
        const Result<std::string> file = registered_file(id);
        plan.missing.push_back(file.ok() ? Failure{1, "no registry entry"} : file.failure());
    }
    if (!has_record) {
        std::vector<Record> none;
        const Status read = read_records(id.c_str(), &none);
        plan.missing.push_back(read.ok() ? Failure{1, "no properties"} : read.failure());
    }
    if (!inside_store_folder(name)) {
        plan.missing.push_back({1, "not removing '" + path + "': it is not in the store folder"});
    } else if (owner) {
        plan.missing.push_back({1, "not removing '" + path + "': it is the file of " +
                                       named(*owner)});
    } else if (!on_disk) {
        plan.missing.push_back({1, "no certificate file '" + path + "'"});
    } else if (S_ISDIR(st.st_mode)) {
        // No unlink() takes it, now or when a later command settles the
        // remove: what is in it needs a person's judgement.
        plan.missing.push_back({1, "not removing '" + path + "': it is a directory"});
    } else if (access(store_folder().c_str(), W_OK) != 0) {
        return Failure{1, "cannot remove '" + path + "': " + strerror(errno)};
    } else {
        plan.intent.keep_file = false;
    }
    return plan;
}

Status remove_entry(const std::string &id) {
    return call_library("cannot remove the registry entry",
                        [&] { return cert_util_remove_cert_from_cnf(id.c_str()); });
}

Status remove_record(const std::string &id) {
    return call_library("cannot remove the properties",
                        [&] { return cert_util_remove_cert_from_properties(id.c_str()); });
}

// The changes of a remove, in their order.  A failure before the file goes
// puts back what went (the entry) and ends the transaction, so nothing has
// changed; once the record is gone, the remove can only be finished, which
// the transaction leaves to the next command if the file cannot go now.
Status apply_remove(Transaction *transaction, const Intent &in,
                    std::vector<std::string> *removed) {
    if (Status begun = transaction->begin(in); !begun.ok()) {
        return begun;
    }
    if (in.had_entry) {
        if (Status gone = remove_entry(in.id); !gone.ok()) {
            transaction->cancel();
            return gone;
        }
        test_step("entry removed");
        removed->push_back("registry entry");
    }
    if (in.had_record) {
        if (Status gone = remove_record(in.id); !gone.ok()) {
            if (in.had_entry) {
                const Status back = call_library("cannot put the registry entry back", [&] {
                    return cert_util_add_cert_to_cnf(in.id.c_str(), in.file_name.c_str());
                });
                if (!back.ok()) {
                    return Failure{gone.failure().code,
                                   gone.failure().message + "; " + back.failure().message};
                }
            }
            transaction->cancel();
            return gone;
        }
        test_step("properties removed");
        removed->push_back("properties");
    }
    if (!in.keep_file) {
        if (Status gone = remove_file_durably(in.path); !gone.ok()) {
            return gone;
        }
        test_step("file removed");
        removed->push_back(printable(in.path));
    }
    return transaction->commit();
}

int remove(const RemoveOptions &options) {
    const std::string &id = options.id;
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("remove", id, lock.failure()));
    }
    const Result<RemovePlan> plan = plan_remove(id);
    if (!plan.ok()) {
        return report(about("remove", id, plan.failure()));
    }
    Transaction transaction(lock.value());
    std::vector<std::string> removed;
    if (Status applied = apply_remove(&transaction, plan.value().intent, &removed);
        !applied.ok()) {
        return report(about("remove", id, applied.failure()));
    }
    // What was missing already is damage the remove reports, after it has
    // taken away the rest.
    int status = 0;
    for (const Failure &missing : plan.value().missing) {
        const int code = report(about("remove", id, missing));
        status = status != 0 ? status : code;
    }
    if (!removed.empty()) {
        printf("removed %s: %s\n", quoted(id).c_str(), join(removed, ", ").c_str());
    }
    return status;
}

int run_remove(const CommandLine &line) {
    RemoveOptions options;
    options.id = line.arguments[0];
    return remove(options);
}

}  // namespace

const Command kRemoveCommand = {
    "remove", run_remove, "remove ID", "remove a certificate",
    "Removes the registry entry, the properties and the certificate file of\n"
    "ID.  What is missing is reported and the rest still removed.\n",
    {}, 1, false};

}  // namespace certstore
