// SPDX-License-Identifier: MIT
// The CRL file, "/etc/certs/mgmt/crl/crl.pem": reading it against its
// record, which CA of the store a CRL belongs to, and a change of the file
// and its record as steps of a transaction (crl install, crl remove, and a
// remove or a re-keying replace of a CA, which take the CRL of its old key
// along).
//
// A CRL belongs to the key that signed it, not to a name: a CA renewed with
// a new key under the same subject has a CRL of its own.  Its key is the
// CA's subject and public key; CA records that share both share the CRL.
#include "rules/crl_file.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/test_step.h"

#include "cert_util.h"
#include "file_trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace certstore {
namespace {

// The record is one line.
constexpr std::size_t kMaxCrlRecord = 4096;

using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, FnDeleter<AUTHORITY_KEYID_free>>;

// Neither root's nor the caller's, or writable by group or others.
std::optional<Failure> not_trusted(const std::string &path, const struct stat &st) {
    if (certutil::distrust_of(st, certutil::FileTrust{}) != certutil::Distrust::kTrusted) {
        return fail(quoted_path(path) + " may have been written by another user (owner " +
                    std::to_string(st.st_uid) + ", mode " + std::to_string(st.st_mode & 07777) +
                    "): not trusted");
    }
    return std::nullopt;
}

// A file of the CRL folder or the record, read without following a link:
// its contents, or nothing where it does not exist.
Result<std::optional<std::string>> read_own_file(const std::string &path, std::size_t limit) {
    std::string data;
    struct stat st {};
    int open_errno = 0;
    if (Status read = read_regular_file(path, limit, &data, &st, &open_errno, O_NOFOLLOW);
        !read.ok()) {
        if (open_errno == ENOENT) {
            return std::optional<std::string>();
        }
        if (open_errno == ELOOP) {
            return fail(quoted_path(path) + " is a symbolic link, not a file that certstore wrote");
        }
        return read.failure();
    }
    if (std::optional<Failure> refused = not_trusted(path, st)) {
        return *refused;
    }
    return std::optional<std::string>(std::move(data));
}

// The digest that the record names: nothing without a record.
Result<std::optional<std::string>> read_crl_record() {
    const std::string path = crl_record_path();
    Result<std::optional<std::string>> text = read_own_file(path, kMaxCrlRecord);
    if (!text.ok() || !text.value()) {
        return text;
    }
    const std::string &line = *text.value();
    const std::string digest = line.substr(0, 64);
    if (line != crl_record_text(digest) ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return fail(quoted_path(path) + " is not a record of " + quoted_path(store().crl_file) +
                    " as certstore writes it");
    }
    return std::optional<std::string>(digest);
}

std::optional<Failure> not_as_recorded(const std::optional<std::string> &recorded,
                                       const std::optional<std::string> &data) {
    if (!recorded) {
        return std::nullopt;
    }
    if (!data) {
        return fail(quoted_path(store().crl_file) + " is missing, but " +
                    quoted_path(crl_record_path()) + " records one (SHA-256 " + *recorded + ")");
    }
    const std::string digest = sha256_hex(*data);
    if (digest != *recorded) {
        return fail(quoted_path(store().crl_file) +
                    " is not the CRL file that certstore wrote (SHA-256 " + digest + ", " +
                    quoted_path(crl_record_path()) + " records " + *recorded + ")");
    }
    return std::nullopt;
}

// Whether ca's key signed crl (see crl_issuers()).
bool signed_by(X509_CRL *crl, X509 *ca) {
    if (X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) != 0) {
        return false;
    }
    const AuthorityKeyIdPtr akid(static_cast<AUTHORITY_KEYID *>(
        X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(ca);
    if (akid && akid->keyid != nullptr && skid != nullptr &&
        ASN1_OCTET_STRING_cmp(akid->keyid, skid) != 0) {
        return false;
    }
    EVP_PKEY *key = X509_get0_pubkey(ca);
    return key != nullptr && X509_CRL_verify(crl, key) == 1;
}

}  // namespace

bool same_crl_key(X509 *a, X509 *b) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    const bool same = EVP_PKEY_eq(X509_get0_pubkey(a), X509_get0_pubkey(b)) == 1;
#else
    const bool same = EVP_PKEY_cmp(X509_get0_pubkey(a), X509_get0_pubkey(b)) == 1;
#endif
    ERR_clear_error();
    return same && X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) == 0;
}

std::string crl_record_path() { return store().crl_record; }

std::string crl_record_text(const std::string &digest) {
    // The CRL file as the device names it, below any root: the record of
    // an image reads the same on the device.
    return digest + "  " + cert_util_get_global_crl_path() + "\n";
}

Status write_crl_record(const std::optional<std::string> &digest) {
    if (!digest) {
        return remove_file_durably(crl_record_path());
    }
    return write_file_durably(crl_record_path(), crl_record_text(*digest),
                              {geteuid(), getegid(), 0644}, Publish::kReplace);
}

Result<std::vector<CrlPtr>> read_crl_file(bool *recorded) {
    const std::string path = store().crl_file;
    const Result<std::optional<std::string>> record = read_crl_record();
    if (!record.ok()) {
        return record.failure();
    }
    const Result<std::optional<std::string>> data = read_own_file(path, kMaxCrlFile);
    if (!data.ok()) {
        return data.failure();
    }
    if (std::optional<Failure> differs = not_as_recorded(record.value(), data.value())) {
        return *differs;
    }
    if (recorded != nullptr) {
        *recorded = record.value().has_value();
    }
    std::vector<CrlPtr> crls;
    if (!data.value()) {
        return crls;
    }
    const std::string &text = *data.value();
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (bio) {
        CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
        if (!crl) {
            break;
        }
        crls.push_back(std::move(crl));
    }
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!bio || ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        return fail(quoted_path(path) + " holds a damaged CRL after CRL " +
                    std::to_string(crls.size()) + " (" + reason + ")");
    }
    if (crls.empty()) {
        // certstore removes the file with its last CRL: an empty one is
        // not its own, and a client would take it as no CRL at all.
        return fail(quoted_path(path) + " holds no CRL");
    }
    return crls;
}

std::vector<std::string> crl_issuers(X509_CRL *crl, const std::vector<StoreCa> &cas) {
    std::vector<std::string> ids;
    const auto signer = std::find_if(
        cas.begin(), cas.end(), [crl](const StoreCa &ca) { return signed_by(crl, ca.cert.get()); });
    ERR_clear_error();
    if (signer == cas.end()) {
        return ids;
    }
    for (const StoreCa &ca : cas) {
        if (same_crl_key(ca.cert.get(), signer->cert.get())) {
            ids.push_back(ca.id);
        }
    }
    ERR_clear_error();
    return ids;
}

bool crl_newer(X509_CRL *crl, X509_CRL *old) {
    const AsnIntegerPtr a(
        static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    const AsnIntegerPtr b(
        static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(old, NID_crl_number, nullptr, nullptr)));
    ERR_clear_error();
    if (a && b) {
        return ASN1_INTEGER_cmp(a.get(), b.get()) > 0;
    }
    return ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_lastUpdate(old)) > 0;
}

std::optional<Failure> crl_without_signer(const std::vector<CrlPtr> &crls,
                                          const std::vector<StoreCa> &cas) {
    for (const CrlPtr &crl : crls) {
        if (crl_issuers(crl.get(), cas).empty()) {
            return fail(quoted_path(store().crl_file) + " holds a CRL of " +
                        printable(name_text(X509_CRL_get_issuer(crl.get()))) +
                        " that no CA of the store signed");
        }
    }
    return std::nullopt;
}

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
        return fail(quoted_path(path) + " holds no CRL (PEM or DER)");
    }
    return crl;
}

Result<std::vector<CrlPtr>> trusted_crls(const std::vector<StoreCa> &cas) {
    Result<std::vector<CrlPtr>> crls = read_crl_file();
    if (!crls.ok()) {
        return crls;
    }
    if (std::optional<Failure> unsigned_crl = crl_without_signer(crls.value(), cas)) {
        return *unsigned_crl;
    }
    return crls;
}

std::string crl_pem(X509_CRL *crl) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl) != 1) {
        ERR_clear_error();
        return "";
    }
    return memory_bio_text(bio.get());
}

std::string crls_signed_by(const std::vector<CrlPtr> &crls, const std::vector<StoreCa> &cas,
                           std::size_t *dropped) {
    std::string contents;
    std::size_t others = 0;
    for (const CrlPtr &crl : crls) {
        if (crl_issuers(crl.get(), cas).empty()) {
            ++others;
        } else {
            contents += crl_pem(crl.get());
        }
    }
    if (dropped != nullptr) {
        *dropped = others;
    }
    return contents;
}

Result<std::string> crl_file_of_store_cas() {
    const Result<std::vector<Record>> records = read_all_records();
    if (!records.ok()) {
        return records.failure();
    }
    const Result<std::vector<CrlPtr>> crls = read_crl_file();
    if (!crls.ok()) {
        return crls.failure();
    }
    return crls_signed_by(crls.value(), store_cas(records.value()).cas);
}

Status append_crl_change_steps(const std::string &contents, std::vector<Step> *steps) {
    const std::string path = store().crl_file;
    const Result<std::optional<std::string>> old = file_digest(path);
    if (!old.ok()) {
        return old.failure();
    }
    if (contents.empty()) {
        steps->push_back(Step::remove_file(path, old.value().value_or("")));
    } else if (old.value()) {
        steps->push_back(Step::replace_file(path, sha256_hex(contents), *old.value()));
    } else {
        steps->push_back(Step::create_file(path, sha256_hex(contents)));
    }
    steps->push_back(Step::record_crl_file());
    return success();
}

}  // namespace certstore
