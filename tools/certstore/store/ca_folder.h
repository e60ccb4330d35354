// SPDX-License-Identifier: MIT
// The CA folder, "/etc/certs/mgmt/ca/", as OpenSSL's -CApath lookup reads
// it: every certificate of type "ca" in the store has a name
// "<subject hash>.<n>", the hash as `openssl x509 -subject_hash` prints it
// and n counted from 0 among the CAs of one hash, with no gap (the lookup
// stops at the first missing number).
//
// The names are symbolic links relative to the store's file
// ("../store/<file>"), so a reader always finds the store's own bytes and
// a renewal under the same file name is seen at once.  The tool's own
// entries are exactly those links: a name of that form pointing at
// "../store/<a file name>".  Anything else in the folder is another's,
// never changed; its number is skipped, not taken.
//
// The folder follows the store: rebuild_ca_folder() makes it match, with
// the fewest changes and in an order in which every CA that stays is
// found at every moment (a hole is filled, by a rename over it or a new
// link, before the name that filled it goes).  It is idempotent, so a
// transaction's journal can name it as its step "sync-ca-folder", done
// again whenever the transaction is settled.
#ifndef CERTSTORE_CA_FOLDER_H
#define CERTSTORE_CA_FOLDER_H

#include "c_objects.h"
#include "output/result.h"
#include "store/records.h"

#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// The CAs of the store: the certificates of the records of type "ca", by
// id in byte order; unreadable: the ids of those whose "pem" does not parse.
struct StoreCa {
    std::string id;
    X509Ptr cert;
};
struct StoreCas {
    std::vector<StoreCa> cas;
    std::vector<std::string> unreadable;
};
StoreCas store_cas(const std::vector<Record> &records);
// The subject as RFC 2253 text ("CN=Example CA,O=Example"), UTF-8 kept.
std::string subject_text(X509 *cert);
std::string name_text(const X509_NAME *name);

// "/etc/certs/mgmt/ca", without a final slash.
std::string ca_folder();
// What the tool's links to a certificate file start with, as
// rebuild_ca_folder() makes them now ("../store/", or the store folder by
// absolute path where the CA folder is a link): the link of the file FILE
// of the store folder is this and FILE.
std::string ca_link_prefix();

// A difference between the CA folder and the store.
struct CaFolderProblem {
    enum Kind { kMissing, kStale, kDangling, kForeign } kind;
    std::string name;                 // in the CA folder
    std::string detail;               // for people
    std::optional<std::string> id{};  // the CA it is about, where it is about one
};

// The differences, without changing anything; a failure where the store or
// the folder cannot be read.
Result<std::vector<CaFolderProblem>> ca_folder_problems(const Store &store);

// What a rebuild did.
struct CaFolderReport {
    std::size_t names = 0;             // the names of the store's CAs
    std::size_t changed = 0;           // names made, replaced or removed
    std::vector<std::string> foreign;  // entries (full paths) not the tool's, left alone
};

// Makes the CA folder match the store (read anew) and syncs it where it
// changed; *report (if given) says what it did.  A missing folder is
// created.
Status rebuild_ca_folder(CaFolderReport *report = nullptr);

// The hash of a name that OpenSSL's lookup uses (`openssl x509
// -subject_hash`, `openssl crl -hash`): 8 lower-case hexadecimal digits.
std::string name_hash(const X509_NAME *name);
std::string subject_hash(X509 *cert);

}  // namespace certstore

#endif  // CERTSTORE_CA_FOLDER_H
