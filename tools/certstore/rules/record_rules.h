// SPDX-License-Identifier: MIT
// certstore: the rules that a certificate and its property record meet.
#ifndef CERTSTORE_RULES_RECORD_RULES_H
#define CERTSTORE_RULES_RECORD_RULES_H

#include "output/result.h"
#include "store/records.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace certstore {

// ---- Rules of a certificate and its record ------------------------------------

// Why install refuses a certificate whose properties are derived (and
// check calls its record damage): a value that holds a NUL byte (no record
// keeps it: it would read back cut short, as another name), or validity
// dates that do not parse.  Printable already; nothing for a fit one.
std::optional<std::string> certificate_fault(X509 *cert, const PropertyValues &derived);
// The keys whose stored values differ from what the record's certificate
// gives (derived from its "pem"); "type" and "pem" are the record's own.
std::vector<std::string> differing_keys(const Record &record, const PropertyValues &derived);
// The refusal of a certificate that an installed record holds already: the
// same serial and issuer, or the same certificate whatever its record
// says (the SHA-256 fingerprint of its "pem"); status 8, naming that id.
// The record of except_id, if given, is not compared.
std::optional<Failure> installed_already(const std::vector<Record> &records, X509 *cert,
                                         const PropertyValues &derived,
                                         const std::string *except_id = nullptr);
// The records of installed_already() looked up by hash, for the checks of
// many certificates; records are added in the order that it looks at them.
class InstalledIndex {
public:
    void add(const Record &record);
    std::optional<Failure> installed_already(X509 *cert, const PropertyValues &derived) const;

private:
    std::vector<std::optional<std::string>> ids_;
    std::unordered_map<std::string, std::size_t> by_identity_;
    std::unordered_map<std::string, std::size_t> by_der_;
};

// What makes the certificate renewal another one than current, the
// certificate an id holds: another subject (by X509_NAME_cmp()) or another
// set of subjectAltNames (in any order; DNS names without regard to case,
// every other entry byte for byte).  Printable already; nothing where the
// id keeps its meaning.
std::optional<std::string> identity_change(X509 *current, X509 *renewal);
// Why OpenSSL does not take cert as an issuer (X509_check_ca() gives 0),
// printable already; nothing where it does.  A record of type "ca" must
// hold such an issuer.
std::optional<std::string> issuer_fault(X509 *cert);
// What install and replace warn of a certificate: "has expired: not after
// TIME" or "is not valid yet: not before TIME (...)"; nothing for a
// certificate valid now (or whose dates do not compare).
std::optional<std::string> validity_warning(X509 *cert);

}  // namespace certstore

#endif  // CERTSTORE_RULES_RECORD_RULES_H
