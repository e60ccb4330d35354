// SPDX-License-Identifier: MIT
// certstore crl install and crl remove: changes of the CRL file, each one
// transaction.  The file is written whole under a temporary name and
// renamed into place (or removed when its last CRL goes); the CA folder's
// names of it follow.  The point of no return is the file: until it is in
// place nothing has changed, and once it is, only the CA folder is left.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/ca_index.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdio.h>

#include <algorithm>

namespace certstore {
namespace {

// Writes contents (nothing: removes the file) and its record as one
// transaction.
Status change_crl_file(const StoreLock &lock, CommandKind kind, const std::string &id,
                       const std::string &contents) {
    Plan plan;
    plan.journal.command = kind;
    plan.journal.id = id;
    plan.journal.no_return = 1;
    if (Status planned = plan.add_crl_change(contents); !planned.ok()) {
        return planned;
    }
    plan.add(Step::sync_ca_folder());
    Transaction transaction(lock);
    const Status done = carry_out(&transaction, plan);
    if (!done.ok()) {
        transaction.abort();
    }
    return done;
}

// The exclusive store lock, and the records read under it.
struct Locked {
    StoreLock lock;
    std::vector<Record> records;
};

Result<Locked> lock_and_read() {
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return lock.failure();
    }
    // The CRL change stores no record: its reads, and the CA folder's after
    // the change, share one load of each file.
    load_once_for(LoadFor::kStore);
    // Of the records, what tells the store's CAs.
    KeySet keys;
    keys.set(prop::type);
    keys.set(prop::pem);
    Result<std::vector<Record>> records = read_all_records(keys);
    if (!records.ok()) {
        return records.failure();
    }
    return Locked{std::move(lock.value()), std::move(records.value())};
}

// The CAs that may have signed crl, or a CRL of the file of the same
// issuer: those that the CA folder names for its issuer's hash
// (ca_index.h), else, where none of them signed it (the CA folder may
// miss a name), every CA of the store.  Of the names, only those of ids
// whose records, read already, are of type "ca" count.
Result<StoreCas> crl_signers(X509_CRL *crl, const std::vector<Record> &records) {
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    StoreCas indexed;
    for (StoreCa &ca : CaIndex(registry.value()).cas_of_hash(name_hash(X509_CRL_get_issuer(crl)))) {
        const Record *record = find_record(records, ca.id);
        if (record != nullptr && record->values[prop::type] &&
            *record->values[prop::type] == cert_util_type_ca()) {
            indexed.cas.push_back(std::move(ca));
        }
    }
    if (!crl_issuers(crl, indexed.cas).empty()) {
        return indexed;
    }
    return store_cas(records);
}

// The ids of a key's CAs, for messages: 'a', 'b'.
std::string ids_text(const std::vector<std::string> &ids) {
    std::vector<std::string> words;
    for (const std::string &id : ids) {
        words.push_back(quoted(id));
    }
    return join(words, ", ");
}

}  // namespace

int crl_install(const std::string &file) {
    const Result<CrlPtr> input = read_crl_input(file);
    if (!input.ok()) {
        return report(input);
    }
    X509_CRL *crl = input.value().get();
    Result<Locked> locked = lock_and_read();
    if (!locked.ok()) {
        return report(locked);
    }
    const StoreLock &lock = locked.value().lock;
    const Result<StoreCas> found = crl_signers(crl, locked.value().records);
    if (!found.ok()) {
        return report(found);
    }
    const StoreCas &cas = found.value();
    const std::vector<std::string> issuers = crl_issuers(crl, cas.cas);
    const std::string issuer_name = name_text(X509_CRL_get_issuer(crl));
    if (issuers.empty()) {
        return report(fail("crl install: no CA of the store signed this CRL (issuer " +
                           printable(issuer_name) + ")"));
    }
    const std::string &issuer = issuers.front();
    bool recorded = false;
    Result<std::vector<CrlPtr>> installed = read_crl_file(&recorded);
    if (!installed.ok()) {
        return report(installed);
    }
    // One CRL per key: the new one takes the place of the CRL of its key.
    std::string contents;
    bool placed = false;
    for (const CrlPtr &old : installed.value()) {
        if (crl_issuers(old.get(), cas.cas) != issuers) {
            contents += crl_pem(old.get());
            continue;
        }
        if (crl_pem(old.get()) == crl_pem(crl) && recorded) {
            printf("the CRL of %s is installed already\n", ids_text(issuers).c_str());
            return 0;
        }
        if (crl_pem(old.get()) != crl_pem(crl) && !crl_newer(crl, old.get())) {
            return report(fail("crl install: the CRL of " + ids_text(issuers) +
                               " is not newer than the installed one (a greater CRL "
                               "number, else a later last update); refused"));
        }
        if (!placed) {
            contents += crl_pem(crl);
            placed = true;
        }
    }
    if (!placed) {
        contents += crl_pem(crl);
    }
    if (Status changed = change_crl_file(lock, CommandKind::kCrlInstall, issuer, contents);
        !changed.ok()) {
        return report(about("crl install", issuer, changed.failure()));
    }
    change_complete("crl install of " + quoted(issuer));
    printf("installed the CRL of %s (%s) in %s\n", ids_text(issuers).c_str(),
           printable(issuer_name).c_str(), store().crl_file.c_str());
    return 0;
}

int crl_remove(const std::string &id) {
    Result<Locked> locked = lock_and_read();
    if (!locked.ok()) {
        return report(locked);
    }
    const StoreLock &lock = locked.value().lock;
    const Result<X509Ptr> ca = record_certificate(id, locked.value().records);
    if (!ca.ok()) {
        return report(about("crl remove", id, ca.failure()));
    }
    Result<std::vector<CrlPtr>> installed = read_crl_file();
    if (!installed.ok()) {
        return report(installed);
    }
    const StoreCas cas = store_cas(locked.value().records);
    std::string contents;
    std::size_t removed = 0;
    for (const CrlPtr &crl : installed.value()) {
        const std::vector<std::string> issuers = crl_issuers(crl.get(), cas.cas);
        if (std::find(issuers.begin(), issuers.end(), id) != issuers.end()) {
            ++removed;
        } else {
            contents += crl_pem(crl.get());
        }
    }
    if (removed == 0) {
        return report(Failure{CERT_UTIL_UNKNOWN_REFERENCE,
                              "crl remove: no CRL of " + quoted(id) + " is installed"});
    }
    if (Status changed = change_crl_file(lock, CommandKind::kCrlRemove, id, contents);
        !changed.ok()) {
        return report(about("crl remove", id, changed.failure()));
    }
    change_complete("crl remove of " + quoted(id));
    printf("removed the CRL of %s from %s\n", quoted(id).c_str(), store().crl_file.c_str());
    return 0;
}

}  // namespace certstore
