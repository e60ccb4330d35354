// SPDX-License-Identifier: MIT
// certstore crl install and crl remove: changes of the CRL file, each one
// transaction.  The file is written whole under a temporary name and
// renamed into place (or removed when its last CRL goes); the CA folder's
// names of it follow.  The point of no return is the file: until it is in
// place nothing has changed, and once it is, only the CA folder is left.
#include "ca_folder.h"
#include "certstore.h"
#include "journal.h"
#include "transaction.h"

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
    Journal journal;
    journal.command = kind;
    journal.id = id;
    if (Status planned = append_crl_change_steps(contents, &journal.steps); !planned.ok()) {
        return planned;
    }
    journal.steps.push_back(Step::sync_ca_folder());
    journal.no_return = 1;
    Transaction transaction(lock);
    Status done = transaction.begin(journal);
    if (done.ok()) {
        done = write_crl_change(contents);
    }
    if (done.ok()) {
        done = rebuild_ca_folder();
    }
    if (done.ok()) {
        done = transaction.commit();
    }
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
    Result<std::vector<Record>> records = read_all_records();
    if (!records.ok()) {
        return records.failure();
    }
    return Locked{std::move(lock.value()), std::move(records.value())};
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
    const StoreCas cas = store_cas(locked.value().records);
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
