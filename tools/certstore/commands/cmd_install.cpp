// SPDX-License-Identifier: MIT
// certstore install: install a certificate under an id.
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/record_rules.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/test_step.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

struct InstallOptions {
    std::string id;
    std::string file;
    bool ca = false;
    bool first = false;  // a file of several certificates: take the first
};

// Checks that id can take the certificate of values, before anything
// changes: the store can be read, the certificate is not installed under any
// id, the id is free, and its file name is free.  *plan: what the install
// then changes.
struct InstallPlan {
    std::string path;  // in the store folder, its name derived from the id
    Plan plan;
};

Status check_install(const std::string &id, X509 *cert, const PropertyValues &v,
                     InstallPlan *plan) {
    // Of the other records, only what tells the same certificate is wanted;
    // the record is then stored from the file loaded here.
    KeySet keys = identity_keys();
    keys.set(prop::pem);
    Result<Store> store = read_store(keys);
    if (!store.ok()) {
        return store.failure();
    }
    if (std::optional<Failure> installed = installed_already(store.value().records, cert, v)) {
        return *installed;
    }
    const RegistryEntries &registry = store.value().registry;
    if (find_file(registry, id) != nullptr || find_record(store.value().records, id) != nullptr) {
        return fail("certificate id " + quoted(id) + " is in use already; remove it first");
    }
    const std::string name = store_file_name(id);
    const std::string path = registered_path(name);
    if (const std::optional<std::string> owner = other_owner(registry, id, path)) {
        return fail(quoted_path(path) + " is the file of " + quoted(*owner) +
                    " already; choose another id");
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        return fail(quoted_path(path) + " exists already but is not registered; remove it first");
    }
    // Undone until the journal is removed: the file, the record and the
    // entry are each removed again where they match.
    plan->path = path;
    Journal &journal = plan->plan.journal;
    journal.command = CommandKind::kInstall;
    journal.id = id;
    journal.no_return = std::nullopt;
    plan->plan.add(Step::create_file(path, sha256_hex(v[prop::pem])), {v[prop::pem], {}});
    plan->plan.add(Step::store_record(record_digest(v)), {{}, v});
    plan->plan.add(Step::add_entry(name));
    if (v[prop::type] == cert_util_type_ca()) {
        plan->plan.add(Step::sync_ca_folder());
    }
    return success();
}

int install(const InstallOptions &options) {
    const std::string &id = options.id;
    // The input is read before the store is locked: it is no part of the
    // store, and a slow input holds up no other command.
    const Result<Candidate> candidate = read_candidate(options.file, options.ca, options.first);
    if (!candidate.ok()) {
        return report(about("install", id, candidate.failure()));
    }
    X509 *const cert = candidate.value().cert.get();
    if (options.ca) {
        if (const std::optional<std::string> fault = issuer_fault(cert)) {
            return report(
                about("install", id,
                      fail("OpenSSL does not take the certificate as an issuer (" + *fault +
                           "), so it cannot be of type \"ca\"; install it "
                           "without --ca")));
        }
    }
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("install", id, lock.failure()));
    }
    load_once_for(LoadFor::kStore);
    const PropertyValues &v = candidate.value().values;
    InstallPlan plan;
    if (Status checked = check_install(id, cert, v, &plan); !checked.ok()) {
        return report(about("install", id, checked.failure()));
    }
    Transaction transaction(lock.value());
    if (Status applied = carry_out(&transaction, plan.plan); !applied.ok()) {
        transaction.abort();
        return report(about("install", id, applied.failure()));
    }
    change_complete("install " + quoted(id));
    if (const std::optional<std::string> when = validity_warning(cert)) {
        warn("install " + quoted(id) + ": the certificate " + *when);
    }
    printf("installed %s (%s, CN=%s) as %s\n", quoted(id).c_str(), v[prop::type].c_str(),
           printable(v[prop::s_CN]).c_str(), printable(plan.path).c_str());
    return 0;
}

int run_install(const CommandLine &line) {
    InstallOptions options;
    options.id = line.arguments[0];
    options.file = line.arguments[1];
    options.ca = line.has("--ca");
    options.first = line.has("--first");
    return install(options);
}

}  // namespace

const Command kInstallCommand = {
    "install",
    run_install,
    "install ID FILE [--ca] [--first]",
    "install a certificate under ID",
    "Reads the certificate of FILE (PEM or DER; a regular file of at most\n"
    "1 MiB holding one certificate), derives its 25 properties,\n"
    "checks the subject's field lengths, copies the certificate into the\n"
    "store folder (under a file name derived from ID that never leaves the\n"
    "folder, owned and moded like the registry), stores the properties and\n"
    "adds the registry entry.  A failing step undoes the earlier ones.  A\n"
    "certificate that is installed already (same serial and issuer, or the\n"
    "same certificate whatever its record says) is refused with status 8,\n"
    "naming its id; an ID in use by another certificate is refused.  So is a\n"
    "certificate with a NUL byte in a property (a subject or issuer\n"
    "attribute) or validity dates that do not parse.  Warns on stderr when\n"
    "the certificate has expired or is not valid yet.\n"
    "--ca     install it as a CA certificate (type \"ca\"): refused for a\n"
    "         certificate that OpenSSL does not take as an issuer\n"
    "         (X509_check_ca gives 0: a keyUsage without Certificate Sign,\n"
    "         CA:FALSE, or neither extension and no self-signed version 1 root)\n"
    "--first  FILE may hold several PEM certificates: install the first\n",
    {{"--ca", false}, {"--first", false}},
    2,
    true};

}  // namespace certstore
