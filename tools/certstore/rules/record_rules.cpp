// SPDX-License-Identifier: MIT
// The rules that a certificate and its property record meet, shared by
// install (which refuses what breaks them) and check (which reports a
// stored record that breaks them as damage).
#include "rules/record_rules.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/ca_folder.h"
#include "store/records.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>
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
    // Encoded into the string's own buffer: nothing else to free.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) {
        return "";
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    return i2d_X509(cert, &out) == length ? der : std::string();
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

// The subjectAltName entries of cert as a set of comparable keys: a DNS
// name in lower case (DNS names do not tell case), every other entry by
// its DER form (an IP address by its bytes, an email address or a URI by
// its text, an otherName by its type and value).  An extension that does
// not decode counts by its bytes, so that it never equals one that does.
std::set<std::string> alt_name_keys(X509 *cert) {
    std::set<std::string> keys;
    for (int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1); at >= 0;
         at = X509_get_ext_by_NID(cert, NID_subject_alt_name, at)) {
        X509_EXTENSION *extension = X509_get_ext(cert, at);
        const certutil::GeneralNamesPtr names(
            static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(extension)));
        if (!names) {
            const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
            keys.insert("undecodable:" +
                        std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                                    static_cast<std::size_t>(ASN1_STRING_length(data))));
            continue;
        }
        for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
            GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING *host = name->d.dNSName;
                std::string dns(reinterpret_cast<const char *>(ASN1_STRING_get0_data(host)),
                                static_cast<std::size_t>(ASN1_STRING_length(host)));
                for (char &c : dns) {
                    c = g_ascii_tolower(c);
                }
                keys.insert("DNS:" + dns);
                continue;
            }
            // Encoded into a buffer of the string's, which nothing else owns.
            const int length = i2d_GENERAL_NAME(name, nullptr);
            if (length > 0) {
                std::string der(static_cast<std::size_t>(length), '\0');
                auto *out = reinterpret_cast<unsigned char *>(der.data());
                if (i2d_GENERAL_NAME(name, &out) == length) {
                    keys.insert("DER:" + der);
                }
            }
        }
    }
    ERR_clear_error();
    return keys;
}

std::string alt_names_text(X509 *cert) {
    const std::vector<std::string> names = subject_alt_names(cert);
    return names.empty() ? "none" : printable(join(names, ", "));
}

}  // namespace

std::optional<std::string> identity_change(X509 *current, X509 *renewal) {
    if (X509_NAME_cmp(X509_get_subject_name(current), X509_get_subject_name(renewal)) != 0) {
        ERR_clear_error();
        return "the new certificate's subject (" + printable(subject_text(renewal)) +
               ") is not the current one's (" + printable(subject_text(current)) + ")";
    }
    if (alt_name_keys(current) != alt_name_keys(renewal)) {
        return "the new certificate's subjectAltNames (" + alt_names_text(renewal) +
               ") are not the current one's (" + alt_names_text(current) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> issuer_fault(X509 *cert) {
    const int ca = X509_check_ca(cert);
    ERR_clear_error();
    if (ca != 0) {
        return std::nullopt;
    }
    // X509_check_ca() refuses extensions that do not decode, then a
    // keyUsage without keyCertSign, then a basicConstraints without CA:TRUE.
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_INVALID) != 0) {
        return std::string("its extensions do not decode");
    }
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) {
        return std::string("its keyUsage lacks Certificate Sign");
    }
    if ((flags & EXFLAG_BCONS) != 0) {
        return std::string("its basicConstraints say CA:FALSE");
    }
    return std::string("it has no basicConstraints CA:TRUE and is not a self-signed version 1 "
                       "root");
}

std::optional<std::string> validity_warning(X509 *cert) {
    switch (validity(cert, 0)) {
    case Validity::kExpired:
        return "has expired: not after " + format_time(X509_get0_notAfter(cert));
    case Validity::kNotYetValid:
        return "is not valid yet: not before " + format_time(X509_get0_notBefore(cert)) +
               " (or the clock of the device is behind)";
    case Validity::kValid:
    case Validity::kExpiring:
    case Validity::kUnreadable:
        break;
    }
    return std::nullopt;
}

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
                                         const PropertyValues &derived,
                                         const std::string *except_id) {
    const std::string der = der_of(cert);
    for (const Record &record : records) {
        if (except_id != nullptr && record.id && *record.id == *except_id) {
            continue;
        }
        // The record's serial or issuer may have been edited: its
        // certificate tells.
        if (same_identity(record, derived) || (!der.empty() && record.values[prop::pem] &&
                                               pem_der(*record.values[prop::pem]) == der)) {
            return Failure{CERT_UTIL_ALREADY_INSTALLED,
                           "This certificate is already installed as " +
                               (record.id ? quoted(*record.id) : "an undecodable id")};
        }
    }
    return std::nullopt;
}

namespace {

// The identity values of a record as one text, each value after its length;
// nothing where one is missing (it equals no value).
std::optional<std::string> identity_text(const Record &record) {
    std::string text;
    for (const Property p : kIdentityKeys) {
        if (!record.values[p]) {
            return std::nullopt;
        }
        text += std::to_string(record.values[p]->size()) + ":" + *record.values[p];
    }
    return text;
}

std::string identity_text(const PropertyValues &values) {
    std::string text;
    for (const Property p : kIdentityKeys) {
        text += std::to_string(values[p].size()) + ":" + values[p];
    }
    return text;
}

}  // namespace

void InstalledIndex::add(const Record &record) {
    const std::size_t position = ids_.size();
    ids_.push_back(record.id);
    if (const std::optional<std::string> identity = identity_text(record)) {
        by_identity_.emplace(*identity, position);
    }
    if (record.values[prop::pem]) {
        const std::string der = pem_der(*record.values[prop::pem]);
        if (!der.empty()) {
            by_der_.emplace(der, position);
        }
    }
}

std::optional<Failure> InstalledIndex::installed_already(X509 *cert,
                                                         const PropertyValues &derived) const {
    // The first record that matches either way, as installed_already()
    // finds it.
    std::optional<std::size_t> first;
    if (const auto found = by_identity_.find(identity_text(derived)); found != by_identity_.end()) {
        first = found->second;
    }
    const std::string der = der_of(cert);
    if (const auto found = der.empty() ? by_der_.end() : by_der_.find(der);
        found != by_der_.end() && (!first || found->second < *first)) {
        first = found->second;
    }
    if (!first) {
        return std::nullopt;
    }
    const std::optional<std::string> &id = ids_[*first];
    return Failure{CERT_UTIL_ALREADY_INSTALLED, "This certificate is already installed as " +
                                                    (id ? quoted(*id) : "an undecodable id")};
}

}  // namespace certstore
