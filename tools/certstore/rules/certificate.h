// SPDX-License-Identifier: MIT
// certstore: certificates through OpenSSL: parsing, the derived properties,
// the textual forms, and the bounded reader of certificate files.
#ifndef CERTSTORE_RULES_CERTIFICATE_H
#define CERTSTORE_RULES_CERTIFICATE_H

#include "c_objects.h"
#include "output/result.h"
#include "store/records.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// The first PEM certificate in text, or nothing (*error says why).
X509Ptr parse_pem_certificate(const std::string &text, std::string *error);
// What was written to a memory BIO.
std::string memory_bio_text(BIO *bio);
// The certificate in PEM form as OpenSSL writes it, and its DER bytes ("" when
// OpenSSL fails).
std::string pem_text(X509 *cert);
std::string der_bytes(X509 *cert);
// The 25 property values of a certificate; type is "cert" or "ca".
PropertyValues derive_properties(X509 *cert, const char *type);
// The textual forms, shared with the health check.
std::string format_time(const ASN1_TIME *time);
// Lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(const std::string &data);
// The SHA-256 fingerprint of the certificate's DER form as
// `openssl x509 -fingerprint -sha256` prints it: "AB:CD:...".
std::string sha256_fingerprint(X509 *cert);
// The subjectAltName entries as `openssl x509 -text` prints each one
// ("DNS:host", "IP Address:192.0.2.1"); an otherName as "othername:" and its
// type.  Empty without the extension (or with one that does not decode).
std::vector<std::string> subject_alt_names(X509 *cert);

// Where a certificate stands in time.  Computed with OpenSSL's time
// arithmetic, so that windows past 2038 work where time_t has 32 bits.
enum class Validity { kValid, kNotYetValid, kExpired, kExpiring, kUnreadable };
// At the current time; kExpiring: not after falls within the next days.
Validity validity(X509 *cert, long days);
// The widest window that `check --expiring DAYS` takes (100 years).
constexpr long kMaxExpiringDays = 36500;

// What list and show tell of a record beyond its stored values, each taken
// from its "type" and "pem".
struct RecordFacts {
    // As cert_util_get_cert_engine answers ("e4sss" or ""), by the same rule
    // (src/engine_marker.h); nothing where the library would fail.
    std::optional<std::string> engine;
    // Of the "pem" property; nothing where it does not parse.
    std::optional<std::string> fingerprint;
    std::vector<std::string> alt_names;
};
RecordFacts record_facts(const Record &record);
// The same of a record whose "pem" was parsed already: cert (NULL where it
// does not parse).
RecordFacts record_facts(const Record &record, X509 *cert);
// Its engine alone, of the record's "pem" parsed already as cert (nullptr
// where it does not parse).
std::optional<std::string> record_engine(const Record &record, X509 *cert);
// The certificate of the record of id among records (its "pem"), or why
// there is none: an unknown id (code 4), no record, a "pem" that does not
// parse.
Result<X509Ptr> record_certificate(const std::string &id, const std::vector<Record> &records);

// A certificate file given on the command line or found in the store folder
// must be a regular file of at most kMaxCertificateFile bytes holding one
// certificate in PEM or DER form.  Anything else is refused before it is
// read (a FIFO, a device, a directory) or as soon as it is known (too big,
// no certificate, several).
constexpr std::size_t kMaxCertificateFile = 1024 * 1024;
struct CertificateFileOptions {
    // A PEM file may hold several certificates: the first one is taken.
    bool first = false;
    // The option that sets first, named where several are refused.
    const char *first_option = nullptr;
};
// The certificate in the file at path.  A failure's message names path;
// *open_errno (if given) is then the errno of a failed open, else 0.
// *info and open_flags as read_regular_file() takes them.
Result<X509Ptr> read_certificate_file(const std::string &path,
                                      const CertificateFileOptions &options = {},
                                      int *open_errno = nullptr, struct stat *info = nullptr,
                                      int open_flags = 0);
// The whole contents of the regular file at path, of at most limit bytes,
// read as read_certificate_file() reads (never blocking on a FIFO or a
// device).  *info (if given) takes what fstat() told of the open file, so
// that the caller can judge its owner and mode; *open_errno as above.
// open_flags are added to open()'s (O_NOFOLLOW: a link is not read).
Status read_regular_file(const std::string &path, std::size_t limit, std::string *data,
                         struct stat *info = nullptr, int *open_errno = nullptr,
                         int open_flags = 0);

}  // namespace certstore

#endif  // CERTSTORE_RULES_CERTIFICATE_H
