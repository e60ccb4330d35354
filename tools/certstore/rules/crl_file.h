// SPDX-License-Identifier: MIT
// certstore: the CRL file and its record, the CRLs it holds, which store CA
// signed a CRL, and the file's change as steps of a journal.
#ifndef CERTSTORE_RULES_CRL_FILE_H
#define CERTSTORE_RULES_CRL_FILE_H

#include "c_objects.h"
#include "output/result.h"
#include "store/ca_folder.h"

#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// The record of the CRL file, "/etc/certs/mgmt/crl/crl.pem.sha256": the
// SHA-256 of the file as certstore's CRL commands last wrote it, as
// sha256sum(1) prints it ("<64 hex>  /etc/certs/mgmt/crl/crl.pem").  There
// is none while there is no CRL file.
std::string crl_record_path();
// The record's text for the digest of a CRL file.
std::string crl_record_text(const std::string &digest);
// Writes the record of digest durably, or removes it where there is none.
Status write_crl_record(const std::optional<std::string> &digest);

// The CRLs of the CRL file "/etc/certs/mgmt/crl/crl.pem" (PEM, one per
// issuing key); none where there is neither the file nor a record of it.
// Refused: a file missing while the record names one, one whose SHA-256
// is not the record's, a symbolic link or anything but a regular file,
// a file that another user could have written (not owned by root or the
// caller, or writable by group or others), one that holds no CRL or a
// damaged one, and a record that is not certstore's own.  *recorded (if
// given) tells whether the record names the file: a file of an older
// certstore has none.
Result<std::vector<CrlPtr>> read_crl_file(bool *recorded = nullptr);
// The ids of the store CAs of the key that signed crl, by id: the CA whose
// subject is the CRL's issuer, whose subject key identifier is the CRL's
// authority key identifier where both have one, and whose key verifies
// the CRL's signature, and every CA of the same subject and key.  Empty
// where no CA of the store signed it.
std::vector<std::string> crl_issuers(X509_CRL *crl, const std::vector<StoreCa> &cas);
// Whether a and b have the same subject and public key: whether a CRL of
// one is a CRL of the other.
bool same_crl_key(X509 *a, X509 *b);
// Whether crl (of the same key as old) is newer than old: a greater CRL
// number where both have one, else a later last update.
bool crl_newer(X509_CRL *crl, X509_CRL *old);
// The CRLs of the CRL file (read_crl_file()), refused also where one of
// them is signed by no CA of the store: what verify applies.
Result<std::vector<CrlPtr>> trusted_crls(const std::vector<StoreCa> &cas);
// The refusal of trusted_crls() for the first of crls that no CA of cas
// signed; nothing where a CA of cas signed each.
std::optional<Failure> crl_without_signer(const std::vector<CrlPtr> &crls,
                                          const std::vector<StoreCa> &cas);
// The CRL file holds one CRL per issuing key: a few MiB at the most.  A
// CRL to install comes from a file of at most kMaxCrlInput bytes.
constexpr std::size_t kMaxCrlFile = 16 * 1024 * 1024;
constexpr std::size_t kMaxCrlInput = 1024 * 1024;
// The one CRL of the file at path, PEM or DER.
Result<CrlPtr> read_crl_input(const std::string &path);
// A CRL in PEM form as OpenSSL writes it ("" when OpenSSL fails): the CRL
// file is these, one after the other.
std::string crl_pem(X509_CRL *crl);
// The CRL file's text of those crls that a CA of cas signs, in their order;
// *dropped (if given) counts the others.
std::string crls_signed_by(const std::vector<CrlPtr> &crls, const std::vector<StoreCa> &cas,
                           std::size_t *dropped = nullptr);
// What a remove of a CA, or a replace that takes a CA's key away, leaves of
// the CRL file: the CRLs that a CA of the store (its records read now)
// signs.  Fails where the file or the records
// cannot be read.
Result<std::string> crl_file_of_store_cas();

// A change of the CRL file to contents (empty: no file) as steps of a
// journal (store/journal.h): the step of the file (created, replaced, or removed
// with its last CRL), then "record-crl-file".
struct Step;
Status append_crl_change_steps(const std::string &contents, std::vector<Step> *steps);

}  // namespace certstore

#endif  // CERTSTORE_RULES_CRL_FILE_H
