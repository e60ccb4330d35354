// SPDX-License-Identifier: MIT
// certstore crl install and crl remove: changes of the CRL file, each one
// transaction.  The file is written whole under a temporary name and
// renamed into place (or removed when its last CRL goes); the CA folder's
// names of it follow.  The point of no return is the file: until it is in
// place nothing has changed, and once it is, only the CA folder is left.
#include "ca_folder.h"
#include "certstore.h"
#include "journal.h"
#include "test_step.h"
#include "transaction.h"

#include "cert_util.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdio.h>
#include <unistd.h>

namespace certstore {
namespace {


constexpr std::size_t kMaxCrlInput = 1024 * 1024;

std::string crl_path() { return cert_util_get_global_crl_path(); }

// The one CRL of the file at path, PEM or DER.
Result<CrlPtr> read_crl_input(const std::string &path) {
    std::string data;
    if (Status read = read_regular_file(path, kMaxCrlInput, &data); !read.ok()) {
        return read.failure();
    }
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    CrlPtr crl(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!crl) {
        const auto *der = reinterpret_cast<const unsigned char *>(data.data());
        crl.reset(d2i_X509_CRL(nullptr, &der, static_cast<long>(data.size())));
    }
    ERR_clear_error();
    if (!crl) {
        return Failure{1, quoted_path(path) + " holds no CRL (PEM or DER)"};
    }
    return crl;
}

std::string pem_of(X509_CRL *crl) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl) != 1) {
        return "";
    }
    return memory_bio_text(bio.get());
}

bool same_issuer(X509_CRL *a, X509_CRL *b) {
    return X509_NAME_cmp(X509_CRL_get_issuer(a), X509_CRL_get_issuer(b)) == 0;
}

// >0 when crl is newer than old: a greater CRL number where both have one,
// else a later last update.
int newer(X509_CRL *crl, X509_CRL *old) {
    const AsnIntegerPtr a(static_cast<ASN1_INTEGER *>(
        X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    const AsnIntegerPtr b(static_cast<ASN1_INTEGER *>(
        X509_CRL_get_ext_d2i(old, NID_crl_number, nullptr, nullptr)));
    ERR_clear_error();
    if (a && b) {
        return ASN1_INTEGER_cmp(a.get(), b.get());
    }
    return ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_lastUpdate(old));
}

// Writes contents (nothing: removes the file) as one transaction.
Status change_crl_file(const StoreLock &lock, CommandKind kind, const std::string &id,
                       const std::string &contents) {
    const std::string path = crl_path();
    const Result<std::optional<std::string>> old = file_digest(path);
    if (!old.ok()) {
        return old.failure();
    }
    Journal journal;
    journal.command = kind;
    journal.id = id;
    if (contents.empty()) {
        journal.steps.push_back(Step::remove_file(path, old.value().value_or("")));
    } else if (old.value()) {
        journal.steps.push_back(Step::replace_file(path, sha256_hex(contents), *old.value()));
    } else {
        journal.steps.push_back(Step::create_file(path, sha256_hex(contents)));
    }
    journal.steps.push_back(Step::sync_ca_folder());
    journal.no_return = 1;
    Transaction transaction(lock);
    Status done = transaction.begin(journal);
    if (done.ok()) {
        done = contents.empty()
                   ? remove_file_durably(path)
                   : write_file_durably(path, contents, {geteuid(), getegid(), 0644},
                                        old.value() ? Publish::kReplace : Publish::kCreate);
    }
    if (done.ok()) {
        test_step("crl file written");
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
    std::optional<std::string> issuer;
    for (const StoreCa &ca : cas.cas) {
        if (!issuer &&
            X509_NAME_cmp(X509_get_subject_name(ca.cert.get()), X509_CRL_get_issuer(crl)) == 0 &&
            X509_CRL_verify(crl, X509_get0_pubkey(ca.cert.get())) == 1) {
            issuer = ca.id;
        }
    }
    ERR_clear_error();
    const std::string issuer_name = name_text(X509_CRL_get_issuer(crl));
    if (!issuer) {
        return report(Failure{1, "crl install: no CA of the store signed this CRL (issuer " +
                                     printable(issuer_name) + ")"});
    }
    Result<std::vector<CrlPtr>> installed = read_crl_file();
    if (!installed.ok()) {
        return report(installed);
    }
    std::string contents;
    bool placed = false;
    for (const CrlPtr &old : installed.value()) {
        if (!same_issuer(crl, old.get())) {
            contents += pem_of(old.get());
            continue;
        }
        if (pem_of(old.get()) == pem_of(crl)) {
            printf("the CRL of %s is installed already\n", quoted(*issuer).c_str());
            return 0;
        }
        if (newer(crl, old.get()) <= 0) {
            return report(Failure{1, "crl install: the CRL of " + quoted(*issuer) +
                                         " is not newer than the installed one (a greater CRL "
                                         "number, else a later last update); refused"});
        }
        if (!placed) {
            contents += pem_of(crl);
            placed = true;
        }
    }
    if (!placed) {
        contents += pem_of(crl);
    }
    if (Status changed = change_crl_file(lock, CommandKind::kCrlInstall, *issuer, contents);
        !changed.ok()) {
        return report(about("crl install", *issuer, changed.failure()));
    }
    change_complete("crl install of " + quoted(*issuer));
    printf("installed the CRL of %s (%s) in %s\n", quoted(*issuer).c_str(),
           printable(issuer_name).c_str(), crl_path().c_str());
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
    std::string contents;
    std::size_t removed = 0;
    for (const CrlPtr &crl : installed.value()) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.value().get()), X509_CRL_get_issuer(crl.get())) ==
            0) {
            ++removed;
        } else {
            contents += pem_of(crl.get());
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
    printf("removed the CRL of %s from %s\n", quoted(id).c_str(), crl_path().c_str());
    return 0;
}

}  // namespace certstore
