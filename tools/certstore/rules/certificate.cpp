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
#include "rules/certificate.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "store/records.h"

#include "cert_util.h"
#include "engine_marker.h"
#include "unique_fd.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

namespace certstore {
namespace {

// OPENSSL_free is a macro, so it has no address that FnDeleter could take as its template
// argument; this function gives it one for OpenSslBytes.
void openssl_free(void *p) { OPENSSL_free(p); }

using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, FnDeleter<EXTENDED_KEY_USAGE_free>>;
using OpenSslBytes = std::unique_ptr<unsigned char, FnDeleter<openssl_free>>;

// Indexed by half a byte: the high four bits give the first digit, the low four the second. 0xA5
// gives index 10 and then 5, so "A5" here and "a5" from kHexLower.
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// The final 0 passed to OBJ_obj2txt asks for the name where OpenSSL knows one and for dotted
// numbers otherwise. A null object and a failed conversion both give "", so callers need no check
// of their own.
std::string object_name(const ASN1_OBJECT *object) {
    if (object == nullptr) {
        return "";
    }
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 0);
    if (length < 0) {
        return "";
    }
    // OBJ_obj2txt returns the full length without the NUL, even when it had to cut the text. So
    // 127 fits the buffer of 128, while 128 means that the last character was lost and a second
    // call is needed.
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        return buffer;
    }
    // One character more than the text, since OBJ_obj2txt also writes a NUL; the resize after the
    // call takes that NUL off again.
    std::string long_name(static_cast<std::size_t>(length) + 1, '\0');
    OBJ_obj2txt(long_name.data(), length + 1, object, 0);
    long_name.resize(static_cast<std::size_t>(length));
    return long_name;
}

// OpenSSL keeps a serial as its magnitude in bytes and the sign in the string's type, so the sign
// is written first and the bytes follow unchanged. The bytes 0A 1F give "0A1F", or "-0A1F" when
// negative; leading zero digits stay.
std::string serial_text(const ASN1_INTEGER *serial) {
    std::string out;
    if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) {
        out.push_back('-');
    }
    const unsigned char *data = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    if (length <= 0) {
        return out + "00";
    }
    for (int i = 0; i < length; ++i) {
        out.push_back(kHexUpper[data[i] >> 4]);
        out.push_back(kHexUpper[data[i] & 0x0F]);
    }
    return out;
}

// Joins the values of one attribute in the order in which the name holds them. Bytes are copied by
// length, so a NUL inside a value survives into the result, where certificate_fault() looks for
// it.
std::string name_entry(const X509_NAME *name, int nid) {
    std::string out;
    // The search begins after the index it is given: -1 starts at entry 0, and passing i goes on
    // behind the last match. A negative answer means no further match and ends the loop.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        // A value that cannot be converted to UTF-8 is left out and the others are still joined.
        // No buffer was handed over in this case, so there is nothing to free.
        if (length < 0) {
            continue;
        }
        OpenSslBytes owned(utf8);
        if (!out.empty()) {
            out += ", ";
        }
        out.append(reinterpret_cast<const char *>(utf8), static_cast<std::size_t>(length));
    }
    return out;
}

// Encodes the whole SubjectPublicKeyInfo, algorithm included, not just the key bits.
// g_base64_encode puts in no line breaks, which keeps the value on one line.
std::string public_key_text(X509 *cert) {
    unsigned char *der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) {
        return "";
    }
    OpenSslBytes owned(der);
    GChars base64(g_base64_encode(der, static_cast<gsize>(length)));
    return base64.get();
}

std::string key_usage_text(X509 *cert) {
    // This test has to come first: without the extension X509_get_key_usage returns all bits set,
    // and the loop below would list every usage.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) {
        return "";
    }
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
    // The order of the table sets the order of the text, whatever the certificate holds. A usage
    // of 0x00A0 has the bits 0x0080 and 0x0020 and gives "Digital Signature, Key Encipherment".
    for (const auto &u : kUsages) {
        if ((usage & u.bit) != 0) {
            out += (out.empty() ? "" : ", ");
            out += u.name;
        }
    }
    return out;
}

std::string ext_key_usage_text(X509 *cert) {
    // OpenSSL returns null for an extension that is absent, that occurs twice or that does not
    // decode; all three end as "". The decoded list is a new object, which EkuPtr frees.
    EkuPtr eku(static_cast<EXTENDED_KEY_USAGE *>(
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

// The signature is borrowed from cert and must not be freed. Each byte takes two digits, with a
// colon between bytes but none at the ends: 3A 0F gives "3a:0f", and 256 bytes give 767
// characters.
std::string signature_text(X509 *cert) {
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    std::string out;
    if (signature == nullptr) {
        return out;
    }
    const unsigned char *data = ASN1_STRING_get0_data(signature);
    for (int i = 0; i < ASN1_STRING_length(signature); ++i) {
        if (i > 0) {
            out.push_back(':');
        }
        out.push_back(kHexLower[data[i] >> 4]);
        out.push_back(kHexLower[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace

// Text in front of the PEM block is skipped by OpenSSL, and whatever follows the first certificate
// is not looked at. *error is written only on failure.
X509Ptr parse_pem_certificate(const std::string &text, std::string *error) {
    // Errors left in the queue by earlier calls would otherwise be taken for the reason of this
    // failure.
    ERR_clear_error();
    // BIO_new_mem_buf takes its length as an int, and a negative one would make it measure the
    // text with strlen; the cast below relies on this limit.
    if (text.size() > INT_MAX) {
        *error = "too large";
        return nullptr;
    }
    // The BIO reads text in place without copying it, so text has to outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        char buffer[256];
        ERR_error_string_n(ERR_peek_last_error(), buffer, sizeof buffer);
        *error = ERR_peek_last_error() != 0 ? buffer : "no PEM certificate";
        ERR_clear_error();
    }
    return cert;
}

std::string memory_bio_text(BIO *bio) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The BIO's memory has no NUL at its end and is gone once the BIO is freed, hence a copy by
    // length.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pem_text(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return "";
    }
    return memory_bio_text(bio.get());
}

std::string der_bytes(X509 *cert) {
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) {
        ERR_clear_error();
        return "";
    }
    OpenSslBytes owned(der);
    return std::string(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
}

// Gives "" for a date that does not parse; certificate_fault() relies on that to refuse the
// certificate.
std::string format_time(const ASN1_TIME *time) {
    struct tm tm {};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, and a
    // missing date would come out as now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return "";
    }
    char buffer[32];
    if (strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return "";
    }
    return buffer;
}

// Fills the values one by one and does not stop at a failure: a helper that cannot read its part
// gives "", and the caller judges the result. Only type comes from the caller; everything else is
// read from cert.
PropertyValues derive_properties(X509 *cert, const char *type) {
    PropertyValues v;
    v[prop::type] = type;
    v[prop::serial_no] = serial_text(X509_get0_serialNumber(cert));
    // The encoded version counts from zero, so an X.509 v3 certificate holds 2 and is written as
    // "3".
    v[prop::version] = std::to_string(X509_get_version(cert) + 1);

    const X509_ALGOR *sign_algorithm = nullptr;
    X509_get0_signature(nullptr, &sign_algorithm, cert);
    const ASN1_OBJECT *sign_object = nullptr;
    if (sign_algorithm != nullptr) {
        X509_ALGOR_get0(&sign_object, nullptr, nullptr, sign_algorithm);
    }
    v[prop::sign_algorithm] = object_name(sign_object);

    v[prop::key] = public_key_text(cert);
    // The key is null where OpenSSL cannot decode it, and key_len is then "". The algorithm below
    // is read from the key's encoded header instead, so it can still be named.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    v[prop::key_len] = key != nullptr ? std::to_string(EVP_PKEY_bits(key)) : "";
    ASN1_OBJECT *key_object = nullptr;
    X509_PUBKEY_get0_param(&key_object, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert));
    v[prop::key_algorithm] = object_name(key_object);

    // The position in this table is added to prop::s_C and prop::i_C, so both runs of indexes must
    // keep this order: 0 is the country and 5 the common name. The loop's 6 is the size of the
    // table.
    static const int kNids[] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                                NID_organizationName, NID_organizationalUnitName, NID_commonName};
    const X509_NAME *subject = X509_get_subject_name(cert);
    const X509_NAME *issuer = X509_get_issuer_name(cert);
    for (std::size_t i = 0; i < 6; ++i) {
        v[prop::s_C + i] = name_entry(subject, kNids[i]);
        v[prop::i_C + i] = name_entry(issuer, kNids[i]);
    }

    v[prop::not_before] = format_time(X509_get0_notBefore(cert));
    v[prop::not_after] = format_time(X509_get0_notAfter(cert));
    v[prop::signature] = signature_text(cert);
    v[prop::key_usage] = key_usage_text(cert);
    v[prop::ext_key_usage] = ext_key_usage_text(cert);
    v[prop::pem] = pem_text(cert);
    // The helpers above may leave errors in OpenSSL's queue; they are dropped here so that a later
    // call does not report them as its own.
    ERR_clear_error();
    return v;
}

// Compares both dates with now, and the end date with now plus days as well. days is narrowed to
// int, which holds kMaxExpiringDays easily.
Validity validity(X509 *cert, long days) {
    // Day offsets are added on calendar days (OpenSSL's gmtime arithmetic),
    // never as seconds in a time_t.
    const AsnTimePtr now(X509_time_adj_ex(nullptr, 0, 0, nullptr));
    const AsnTimePtr limit(X509_time_adj_ex(nullptr, static_cast<int>(days), 0, nullptr));
    const ASN1_TIME *not_before = X509_get0_notBefore(cert);
    const ASN1_TIME *not_after = X509_get0_notAfter(cert);
    if (!now || !limit || not_before == nullptr || not_after == nullptr) {
        return Validity::kUnreadable;
    }
    const int started = ASN1_TIME_compare(not_before, now.get());
    const int ended = ASN1_TIME_compare(not_after, now.get());
    const int ending = ASN1_TIME_compare(not_after, limit.get());
    ERR_clear_error();
    // ASN1_TIME_compare answers -2 for an error. This has to be tested before the signs, since -2
    // is below zero and would pass for an expired certificate.
    if (started == -2 || ended == -2 || ending == -2) {
        return Validity::kUnreadable;
    }
    // Expiry is tested before the start, so a certificate whose end has passed counts as expired
    // even if its start lies in the future.
    if (ended < 0) {
        return Validity::kExpired;
    }
    if (started > 0) {
        return Validity::kNotYetValid;
    }
    // With days 30, an end 10 days ahead lies before the limit and gives kExpiring; an end 40 days
    // ahead gives kValid.
    return ending < 0 ? Validity::kExpiring : Validity::kValid;
}

std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHexLower[digest[i] >> 4]);
        out.push_back(kHexLower[digest[i] & 0x0F]);
    }
    return out;
}

// Hashes the DER form through X509_digest. The 32 bytes give 64 digits and 31 colons, 95
// characters in all; "" when OpenSSL fails.
std::string sha256_fingerprint(X509 *cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
        ERR_clear_error();
        return "";
    }
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            out.push_back(':');
        }
        out.push_back(kHexUpper[digest[i] >> 4]);
        out.push_back(kHexUpper[digest[i] & 0x0F]);
    }
    return out;
}

std::vector<std::string> subject_alt_names(X509 *cert) {
    std::unique_ptr<GENERAL_NAMES, FnDeleter<GENERAL_NAMES_free>> names(
        static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    std::vector<std::string> out;
    // names is null where the extension is absent or does not decode; testing it in the condition
    // makes the loop run zero times.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_OTHERNAME) {
            // OpenSSL prints most otherNames as "<unsupported>": the type
            // says more.
            out.push_back("othername:" + object_name(name->d.otherName->type_id));
            continue;
        }
        // Each entry gets a BIO of its own, so its text holds that entry alone. An entry that
        // cannot be printed is left out of the list.
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || GENERAL_NAME_print(bio.get(), name) != 1) {
            continue;
        }
        out.push_back(memory_bio_text(bio.get()));
    }
    ERR_clear_error();
    return out;
}

namespace {

const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Whole mebibytes are written as such: 1048576 gives "larger than 1 MiB", while 1500 gives "larger
// than 1500 bytes".
std::string size_limit_text(std::size_t limit) {
    return limit % (1024 * 1024) == 0
               ? "larger than " + std::to_string(limit / (1024 * 1024)) + " MiB"
               : "larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

// Opened without blocking (a FIFO or a device never stalls the open) and
// without taking a terminal; its kind and size are known before any read.
Status read_regular_file(const std::string &path, std::size_t limit, std::string *data,
                         struct stat *info, int *open_errno, int open_flags) {
    // Stands in when the caller wants no errno, so that the code below can write through the
    // pointer without testing it again.
    int ignored = 0;
    open_errno = open_errno != nullptr ? open_errno : &ignored;
    *open_errno = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags);
    if (fd < 0) {
        *open_errno = errno;
        return fail("cannot open " + quoted_path(path) + ": " + certutil::error_text(errno));
    }
    // Closes the descriptor on every return from here on, failures included.
    const certutil::UniqueFd closer(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail("cannot examine " + quoted_path(path) + ": " + certutil::error_text(errno));
    }
    // Filled before the kind and the size are judged, so the caller has it even for a file refused
    // below. It stays untouched when open() or fstat() fails.
    if (info != nullptr) {
        *info = st;
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(quoted_path(path) + " is " + file_kind(st.st_mode) + ", not a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        return fail(quoted_path(path) + " is " + size_limit_text(limit) + " (" +
                    std::to_string(st.st_size) + " bytes)");
    }
    // Room for the size fstat told and one byte more, which tells a file
    // that grew meanwhile; such a file may take up to one byte more than
    // allowed, which tells one grown too large.
    data->resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    // Say fstat told 100 bytes and the limit is 1000. The buffer has 101, so an unchanged file
    // leaves one byte free and the next read returns 0. If the file grew and fills all 101, the
    // buffer goes to 1001; filling that too means it is over the limit.
    for (;;) {
        if (used == data->size()) {
            if (data->size() > limit) {
                return fail(quoted_path(path) + " is " + size_limit_text(limit));
            }
            data->resize(limit + 1);
        }
        // The check above leaves at least one free byte here, so a return of 0 means the end of
        // the file and not a read of no bytes.
        const ssize_t n = read(fd, data->data() + used, data->size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail("cannot read " + quoted_path(path) + ": " + certutil::error_text(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    // Cuts the unused room off. *data is meant for use only after success: a failure inside the
    // loop leaves the oversized buffer behind.
    data->resize(used);
    return success();
}

namespace {

// Takes the newest OpenSSL error as text and empties the queue, so a second call for the same
// failure would give only the fallback. The code is tested because OpenSSL writes a text even for
// 0, no error.
std::string openssl_reason(const char *fallback) {
    const unsigned long code = ERR_peek_last_error();
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return code != 0 ? buffer : fallback;
}

// A DER certificate that fills data exactly.
X509Ptr parse_der(const std::string &data) {
    // 0x30 is the tag of a DER SEQUENCE, with which a certificate begins; PEM text is turned away
    // here without a parse. The size must fit the long that d2i_X509 takes.
    if (data.empty() || static_cast<unsigned char>(data[0]) != 0x30 ||
        data.size() > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    ERR_clear_error();
    // d2i_X509 moves p past what it decoded. If p stops short of the end, other bytes follow the
    // certificate and the data is not accepted as DER.
    if (cert && p != reinterpret_cast<const unsigned char *>(data.data()) + data.size()) {
        return nullptr;
    }
    return cert;
}

// At the end of its input the PEM reader fails with "no start line"; another error means a block
// that began but could not be read. The error is only peeked at, so openssl_reason() can still
// report it.
bool no_more_pem() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

}  // namespace

Result<X509Ptr> read_certificate_file(const std::string &path,
                                      const CertificateFileOptions &options, int *open_errno,
                                      struct stat *info, int open_flags) {
    std::string data;
    if (Status read =
            read_regular_file(path, kMaxCertificateFile, &data, info, open_errno, open_flags);
        !read.ok()) {
        return read.failure();
    }
    // DER is tried first, and what does not match falls through to the PEM reader, whose failure
    // message then covers both forms.
    if (X509Ptr der = parse_der(data)) {
        return der;
    }
    ERR_clear_error();
    // The cast cannot overflow: read_regular_file() has held the size to kMaxCertificateFile, 1
    // MiB.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) {
        return fail("cannot read " + quoted_path(path) + ": " + openssl_reason("out of memory"));
    }
    X509Ptr first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!first) {
        return fail(quoted_path(path) + " holds no certificate in PEM or DER form (" +
                    openssl_reason("no certificate") + ")");
    }
    // When the first certificate is enough, nothing after it is read, so neither a second one nor
    // a damaged block later in the file matters.
    if (!options.first) {
        std::size_t count = 1;
        // The BIO stands behind the first certificate, so each call reads the next one. Three
        // certificates make two successful reads and count ends at 3.
        for (;;) {
            X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!next) {
                break;
            }
            ++count;
        }
        // Has to be asked before the queue is cleared, as the error of the last read tells the end
        // of the file from damage. count then names the last certificate that could be read.
        if (!no_more_pem()) {
            return fail(quoted_path(path) + " holds a damaged PEM block after certificate " +
                        std::to_string(count) + " (" + openssl_reason("unreadable") + ")");
        }
        ERR_clear_error();
        if (count > 1) {
            return fail(quoted_path(path) + " holds " + std::to_string(count) +
                        " certificates; one certificate per id" +
                        (options.first_option != nullptr
                             ? std::string(" (") + options.first_option + " takes the first)"
                             : std::string()));
        }
    }
    ERR_clear_error();
    return first;
}

Result<X509Ptr> record_certificate(const std::string &id, const std::vector<Record> &records) {
    const Record *record = find_record(records, id);
    if (record == nullptr) {
        // Without a record, the registry tells two cases apart: an unknown id returns the
        // registry's own failure with its code, while a registered one is reported with its file
        // name.
        Result<std::string> file = registered_file(id);
        if (!file.ok()) {
            return file.failure();
        }
        return fail(quoted(id) + " is registered with file " + quoted_path(file.value()) +
                    ", but has no properties");
    }
    std::string why;
    X509Ptr cert = parse_pem_certificate(record->value(prop::pem), &why);
    if (!cert) {
        return fail("its \"pem\" property holds no certificate (" + printable(why) + ")");
    }
    return cert;
}

// Parses "pem" once and lends the certificate to the other overload; a missing property goes on as
// null, just like one that does not parse. The reason is not kept.
RecordFacts record_facts(const Record &record) {
    std::string why;
    const X509Ptr cert =
        record.values[prop::pem] ? parse_pem_certificate(*record.values[prop::pem], &why) : nullptr;
    return record_facts(record, cert.get());
}

RecordFacts record_facts(const Record &record, X509 *cert) {
    RecordFacts facts;
    if (cert) {
        facts.fingerprint = sha256_fingerprint(cert);
        facts.alt_names = subject_alt_names(cert);
    }
    // Asked even without a certificate, since record_engine() can answer for some records from
    // their type alone.
    facts.engine = record_engine(record, cert);
    return facts;
}

// An empty string means that no engine is needed, nothing means that it cannot be told; callers
// must keep the two apart.
std::optional<std::string> record_engine(const Record &record, X509 *cert) {
    if (!record.values[prop::type] || !record.values[prop::pem]) {
        // A record that could not be read whole: the library reads only the
        // two values it needs.
        if (record.id) {
            if (Result<std::string> told = key_engine(*record.id); told.ok()) {
                return told.value();
            }
        }
        return std::nullopt;
    }
    // Stands before the look at cert on purpose: a record of another type needs no engine, even
    // where its "pem" does not parse.
    if (*record.values[prop::type] != cert_util_type_cert()) {
        return "";
    }
    if (cert != nullptr) {
        return certutil::has_device_id_marker(cert) ? certutil::kSecureElementEngine : "";
    }
    return std::nullopt;
}

}  // namespace certstore
