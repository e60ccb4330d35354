// SPDX-License-Identifier: MIT
// The rules that a certificate and its property record meet, shared by
// install (which refuses what breaks them) and check (which reports a
// stored record that breaks them as damage).
#include "certstore.h"

#include <openssl/x509.h>

#include <string>

namespace certstore {
namespace {

// "the subject attribute CN" for s_CN, "the issuer attribute CN" for i_CN,
// else "the property KEY".
std::string value_name(const std::string &key) {
    if (key.size() > 2 && key[1] == '_' && (key[0] == 's' || key[0] == 'i')) {
        return std::string(key[0] == 's' ? "the subject" : "the issuer") + " attribute " +
               key.substr(2);
    }
    return "the property " + key;
}

}  // namespace

std::optional<std::string> certificate_fault(X509 *cert, const PropertyValues &derived) {
    for (std::size_t p = 0; p < kPropertyCount; ++p) {
        if (derived[p].find('\0') != std::string::npos) {
            // Stored, the value would end at the NUL and read back as
            // another name ("bank.com\0.evil.net" as "bank.com").
            return "its " + value_name(kPropertyKeys[p]).substr(4) + " holds a NUL byte ('" +
                   printable(derived[p]) + "')";
        }
    }
    if (derived[prop::not_before].empty()) {
        return std::string("its notBefore date does not parse");
    }
    if (derived[prop::not_after].empty()) {
        return std::string("its notAfter date does not parse");
    }
    if (validity(cert, 0) == Validity::kUnreadable) {
        return std::string("its validity dates cannot be compared with the time");
    }
    return std::nullopt;
}

std::vector<std::string> differing_keys(const Record &record, const PropertyValues &derived) {
    std::vector<std::string> keys;
    for (std::size_t p = 0; p < kPropertyCount; ++p) {
        if (p == prop::type || p == prop::pem) {
            continue;
        }
        if (!record.values[p] || *record.values[p] != derived[p]) {
            keys.emplace_back(kPropertyKeys[p]);
        }
    }
    return keys;
}

std::optional<Failure> installed_already(const std::vector<Record> &records, X509 *cert,
                                         const PropertyValues &derived) {
    const std::string fingerprint = sha256_fingerprint(cert);
    for (const Record &record : records) {
        bool same = same_identity(record, derived);
        if (!same && record.values[prop::pem]) {
            // The record's serial or issuer may have been edited: its
            // certificate tells.
            std::string why;
            const X509Ptr stored = parse_pem_certificate(*record.values[prop::pem], &why);
            same = stored && !fingerprint.empty() &&
                   sha256_fingerprint(stored.get()) == fingerprint;
        }
        if (same) {
            return Failure{CERT_UTIL_ALREADY_INSTALLED,
                           "This certificate is already installed as " +
                               (record.id ? quoted(*record.id) : "an undecodable id")};
        }
    }
    return std::nullopt;
}

}  // namespace certstore
