// SPDX-License-Identifier: MIT
// The rules that a certificate and its property record meet, shared by
// install (which refuses what breaks them) and check (which reports a
// stored record that breaks them as damage).
#include "certstore.h"

#include <openssl/crypto.h>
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

// The DER form of cert ("" where it has none).
std::string der_of(X509 *cert) {
    unsigned char *bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    if (length <= 0) {
        return "";
    }
    std::string der(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The DER bytes of the first PEM certificate block in text, decoded without
// parsing the certificate ("" where there is none): comparing them costs
// far less than parsing each stored certificate, and two forms of one
// certificate have the same DER.
std::string pem_der(const std::string &text) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    const std::string::size_type begin = text.find(kBegin);
    const std::string::size_type end =
        begin == std::string::npos ? begin : text.find(kEnd, begin + kBegin.size());
    if (end == std::string::npos) {
        return "";
    }
    // GLib's decoder skips what is not base64 (the line feeds).
    std::string body = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
    gsize length = 0;
    GChars decoded(reinterpret_cast<char *>(g_base64_decode(body.c_str(), &length)));
    return decoded ? std::string(decoded.get(), length) : std::string();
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
    const std::string der = der_of(cert);
    for (const Record &record : records) {
        // The record's serial or issuer may have been edited: its
        // certificate tells.
        if (same_identity(record, derived) ||
            (!der.empty() && record.values[prop::pem] &&
             pem_der(*record.values[prop::pem]) == der)) {
            return Failure{CERT_UTIL_ALREADY_INSTALLED,
                           "This certificate is already installed as " +
                               (record.id ? quoted(*record.id) : "an undecodable id")};
        }
    }
    return std::nullopt;
}

}  // namespace certstore
