// SPDX-License-Identifier: MIT
// Reading certificates with OpenSSL and deriving the 25 property values.
//
// Textual forms (the same as OpenSSL's own output, see `certstore install
// --help`):
//   serial_no       upper-case hexadecimal, two digits per byte, no
//                   separators ("-" in front of a negative serial), as
//                   `openssl x509 -serial` prints it
//   version         the X.509 version number: "1", "2" or "3"
//   sign_algorithm  the signature algorithm's OpenSSL long name
//   key             the SubjectPublicKeyInfo in base64 on one line: the body
//                   of what `openssl x509 -pubkey` prints
//   key_len         the key length in bits, decimal
//   key_algorithm   the key algorithm's OpenSSL long name
//   s_* / i_*       the attribute's value in UTF-8; several values of one
//                   attribute are joined with ", "; "" when absent
//   not_before/_after  ISO 8601 in UTC: "2025-01-31T12:00:00Z"
//   signature       lower-case hexadecimal bytes separated by ':', as in
//                   `openssl x509 -text`
//   key_usage       OpenSSL's usage names joined with ", " ("Digital
//                   Signature, Certificate Sign"); "" without the extension
//   ext_key_usage   OpenSSL's long names joined with ", " ("TLS Web Server
//                   Authentication"), dotted numbers for unknown ones
//   pem             the certificate in PEM form
// Object names unknown to OpenSSL are written as dotted numbers.
#include "certstore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>

namespace certstore {
namespace {

// Loads an X.509 certificate from PEM and turns it into the text values of a property record.
// read_certificate_file passes the file's bytes to parse_pem_certificate, and derive_properties
// fills the record from the parsed certificate through the text helpers. Where OpenSSL cannot give
// a value such as the key or the PEM text, it becomes an empty string, not a failure. Memory that
// OpenSSL or GLib hands over goes into owners at once, while results of get0 calls belong to the
// certificate and must not be freed. OPENSSL_free is a macro, so the deleter needs this function
// around it.
void openssl_free(void *p) { OPENSSL_free(p); }

using BioPtr = std::unique_ptr<BIO, FnDeleter<BIO_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, FnDeleter<EXTENDED_KEY_USAGE_free>>;
using OpenSslBytes = std::unique_ptr<unsigned char, FnDeleter<openssl_free>>;

// Both tables are indexed by half a byte, 0 to 15.
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// OBJ_obj2txt with a last argument of 0 prefers a name and falls back to dotted numbers. It
// returns the full length even when the buffer is too small, which tells whether a second call is
// needed.
std::string object_name(const ASN1_OBJECT *object) {
    if (object == nullptr) {
        return "";
    }
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 0);
    if (length < 0) {
        return "";
    }
    // The length leaves out the final NUL: 127 characters fit into the 128 bytes, 128 do not.
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        return buffer;
    }
    // One byte more than the text, for the NUL that OBJ_obj2txt writes; the resize below takes it
    // off again.
    std::string long_name(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(long_name.data(), length + 1, object, 0);
    long_name.resize(static_cast<std::size_t>(length));
    return long_name;
}

// An ASN1_INTEGER keeps its magnitude in the bytes and its sign in the type, so -5 has the single
// byte 05 and gives "-05". The bytes 0A 1B give "0A1B", with the leading zero kept.
std::string serial_text(const ASN1_INTEGER *serial) {
    std::string out;
    if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) {
        out.push_back('-');
    }
    const unsigned char *data = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    if (length <= 0) {
        // Without any bytes the text would be empty, or a bare "-"; a zero byte is written
        // instead.
        return out + "00";
    }
    for (int i = 0; i < length; ++i) {
        out.push_back(kHexUpper[data[i] >> 4]);
        out.push_back(kHexUpper[data[i] & 0x0F]);
    }
    return out;
}

std::string name_entry(const X509_NAME *name, int nid) {
    std::string out;
    // The search begins after the index passed in, so -1 starts at the first entry and i moves on
    // to the next one with the same attribute. A negative result ends it.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const ASN1_STRING *data =
            X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        // A value that cannot be converted to UTF-8 is left out, and the remaining ones are still
        // joined.
        if (length < 0) {
            continue;
        }
        OpenSslBytes owned(utf8);
        if (!out.empty()) {
            out += ", ";
        }
        // Appending by length keeps a NUL byte inside the value, where appending as a C string
        // would cut the text there.
        out.append(reinterpret_cast<const char *>(utf8),
                   static_cast<std::size_t>(length));
    }
    return out;
}

std::string public_key_text(X509 *cert) {
    unsigned char *der = nullptr;
    // With der null on entry, OpenSSL allocates the buffer itself, and the caller has to free it.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) {
        return "";
    }
    OpenSslBytes owned(der);
    GChars base64(g_base64_encode(der, static_cast<gsize>(length)));
    return base64.get();
}

std::string key_usage_text(X509 *cert) {
    // Needed before the bits are read: X509_get_key_usage returns all bits set for a certificate
    // without the extension, which would list every usage.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) {
        return "";
    }
    // The order of this table is the order of the names in the output, whatever the bits' values.
    static const struct {
        uint32_t bit;
        const char *name;
    } kUsages[] = {
        {KU_DIGITAL_SIGNATURE, "Digital Signature"},
        {KU_NON_REPUDIATION, "Non Repudiation"},
        {KU_KEY_ENCIPHERMENT, "Key Encipherment"},
        {KU_DATA_ENCIPHERMENT, "Data Encipherment"},
        {KU_KEY_AGREEMENT, "Key Agreement"},
        {KU_KEY_CERT_SIGN, "Certificate Sign"},
        {KU_CRL_SIGN, "CRL Sign"},
        {KU_ENCIPHER_ONLY, "Encipher Only"},
        {KU_DECIPHER_ONLY, "Decipher Only"},
    };
    const uint32_t usage = X509_get_key_usage(cert);
    std::string out;
    for (const auto &u : kUsages) {
        if ((usage & u.bit) != 0) {
            out += (out.empty() ? "" : ", ");
            out += u.name;
        }
    }
    return out;
}

std::string ext_key_usage_text(X509 *cert) {
    // X509_get_ext_d2i decodes into a new object that the caller owns. It gives null both for an
    // absent extension and for one that does not decode, so either case ends as "".
    EkuPtr eku(
        static_cast<EXTENDED_KEY_USAGE *>(
            X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    std::string out;
    if (!eku) {
        return out;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        out += (out.empty() ? "" : ", ");
        out += object_name(sk_ASN1_OBJECT_value(eku.get(), i));
    }
    return out;
}

std::string signature_text(X509 *cert) {
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    std::string out;
    if (signature == nullptr) {
        return out;
    }
    const unsigned char *data = ASN1_STRING_get0_data(signature);
    // The colon goes before every byte but the first, so n bytes give 3n - 1 characters: 0A FF
    // becomes "0a:ff".
    for (int i = 0; i < ASN1_STRING_length(signature); ++i) {
        if (i > 0) {
            out.push_back(':');
        }
        out.push_back(kHexLower[data[i] >> 4]);
        out.push_back(kHexLower[data[i] & 0x0F]);
    }
    return out;
}

std::string pem_text(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return "";
    }
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the text is copied before bio frees it on return.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Result<X509Ptr> read_certificate_file(const std::string &path) {
    gchar *data = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    const bool read = g_file_get_contents(path.c_str(), &data, &length, &error);
    // Both results get an owner before the first return, so each path frees them; the one that was
    // not set is null and is left alone.
    const GChars owned_data(data);
    const std::unique_ptr<GError, FnDeleter<g_error_free>> owned_error(error);
    if (!read) {
        // GLib's message names the file and the reason.
        return Failure{1, error->message};
    }
    std::string why;
    // Passing the length keeps the file's bytes whole even if they contain a NUL. data is set here
    // because a failed read has already returned.
    X509Ptr cert = parse_pem_certificate(std::string(data, length), &why);
    if (!cert) {
        return Failure{1, "'" + path + "' holds no PEM certificate (" + why + ")"};
    }
    return cert;
}

// Returns null on failure and only then writes *error, so error must point to a string. The error
// queue is emptied first, so that what is read from it below stems from this parse.
X509Ptr parse_pem_certificate(const std::string &text, std::string *error) {
    ERR_clear_error();
    // BIO_new_mem_buf takes an int, and a negative length makes it measure the data with strlen;
    // larger texts must not reach the cast.
    if (text.size() > INT_MAX) {
        *error = "too large";
        return nullptr;
    }
    // The BIO reads text in place without a copy, so text has to outlive it.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                     : nullptr);
    if (!cert) {
        char buffer[256];
        // The error is peeked at, not taken, so that the next line can still tell whether there
        // was one. With an empty queue the buffer holds only a meaningless code 0, hence the fixed
        // words.
        ERR_error_string_n(ERR_peek_last_error(), buffer, sizeof buffer);
        *error = ERR_peek_last_error() != 0 ? buffer : "no PEM certificate";
        ERR_clear_error();
    }
    return cert;
}

std::string format_time(const ASN1_TIME *time) {
    struct tm tm {};
    // The null check matters: ASN1_TIME_to_tm fills in the current time for a null pointer and
    // reports success.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return "";
    }
    char buffer[32];
    if (strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return "";
    }
    return buffer;
}

// The type comes from the caller and must not be null; the other values are read from cert, which
// stays the caller's.
PropertyValues derive_properties(X509 *cert, const char *type) {
    PropertyValues v;
    v[kType] = type;
    v[kSerialNo] = serial_text(X509_get0_serialNumber(cert));
    // The encoded version counts from zero: a stored 2 gives "3".
    v[kVersion] = std::to_string(X509_get_version(cert) + 1);

    const X509_ALGOR *sign_algorithm = nullptr;
    X509_get0_signature(nullptr, &sign_algorithm, cert);
    const ASN1_OBJECT *sign_object = nullptr;
    if (sign_algorithm != nullptr) {
        X509_ALGOR_get0(&sign_object, nullptr, nullptr, sign_algorithm);
    }
    v[kSignAlgorithm] = object_name(sign_object);

    v[kKey] = public_key_text(cert);
    EVP_PKEY *key = X509_get0_pubkey(cert);
    // The key is null when OpenSSL cannot decode it, so its length is then "". The algorithm's
    // name below comes from the undecoded key info and may still be known.
    v[kKeyLen] = key != nullptr ? std::to_string(EVP_PKEY_bits(key)) : "";
    ASN1_OBJECT *key_object = nullptr;
    X509_PUBKEY_get0_param(&key_object, nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(cert));
    v[kKeyAlgorithm] = object_name(key_object);

    // Entry i is stored at kSubjectC + i and kIssuerC + i, so this order must match six
    // consecutive keys of the record on both sides; commonName lands at offset 5.
    static const int kNids[] = {NID_countryName, NID_stateOrProvinceName,
                                NID_localityName, NID_organizationName,
                                NID_organizationalUnitName, NID_commonName};
    const X509_NAME *subject = X509_get_subject_name(cert);
    const X509_NAME *issuer = X509_get_issuer_name(cert);
    for (std::size_t i = 0; i < 6; ++i) {
        v[kSubjectC + i] = name_entry(subject, kNids[i]);
        v[kIssuerC + i] = name_entry(issuer, kNids[i]);
    }

    v[kNotBefore] = format_time(X509_get0_notBefore(cert));
    v[kNotAfter] = format_time(X509_get0_notAfter(cert));
    v[kSignature] = signature_text(cert);
    v[kKeyUsage] = key_usage_text(cert);
    v[kExtKeyUsage] = ext_key_usage_text(cert);
    v[kPem] = pem_text(cert);
    // Drops errors that failed steps above left in OpenSSL's queue, so that a later caller does
    // not take them for its own.
    ERR_clear_error();
    return v;
}

// Gives -1 when not after has passed at now, 1 when it passes within the next days, else 0. The
// expired case is tested first, since such a date also lies before the end of the window.
int expiry_state(X509 *cert, std::time_t now, long days) {
    std::time_t at = now;
    if (X509_cmp_time(X509_get0_notAfter(cert), &at) < 0) {
        return -1;
    }
    // The cast comes before the multiplication, so the seconds are computed in time_t: 30 days add
    // 2592000.
    at = now + static_cast<std::time_t>(days) * 24 * 60 * 60;
    return X509_cmp_time(X509_get0_notAfter(cert), &at) < 0 ? 1 : 0;
}

// The 32 bytes of the digest give 64 characters. The result is "" when OpenSSL fails, which no
// real digest can equal.
std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(),
                   nullptr) != 1) {
        return "";
    }
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHexLower[digest[i] >> 4]);
        out.push_back(kHexLower[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace certstore
