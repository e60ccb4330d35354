// SPDX-License-Identifier: MIT
// Key engine detection: whether an installed certificate's key lives in the
// secure element.
#include "internal.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdlib.h>
#include <string.h>

namespace certutil {
namespace {

// Engine of the device's secure element.
constexpr const char kSecureElementEngine[] = "e4sss";

// The device-ID marker is an otherName value shaped like a
// hardwareModuleName: SEQUENCE { hwType OID 1.3.6.1.4.1.47213.637093.8.1,
// hwSerialNum OCTET STRING of 18 bytes }.  Its whole DER encoding is
// kMarkerLength bytes and starts with kMarkerPrefix; the serial number
// itself is not compared.
constexpr unsigned char kMarkerPrefix[] = {
    0x30, 0x23,                                            // SEQUENCE, 35
    0x06, 0x0d,                                            // OID, 13
    0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xf0, 0x6d, 0xa6,  //
    0xf1, 0x25, 0x08, 0x01,                                //
    0x04, 0x12,                                            // OCTET STRING, 18
};
constexpr int kMarkerLength = 37;

// Size of the buffer for OpenSSL's error text.
constexpr size_t kOpenSslErrorTextSize = 128;

// The earliest error in this thread's OpenSSL error queue as text (taken
// off the queue; later errors stay queued).
struct OpenSslErrorText {
    char text[kOpenSslErrorTextSize];
};

OpenSslErrorText earliest_openssl_error() noexcept {
    OpenSslErrorText error;
    ERR_error_string_n(ERR_get_error(), error.text, sizeof error.text);
    return error;
}

// Clears this thread's OpenSSL error queue when it goes out of scope.
struct OpenSslErrorsCleared {
    OpenSslErrorsCleared() = default;
    OpenSslErrorsCleared(const OpenSslErrorsCleared &) = delete;
    OpenSslErrorsCleared &operator=(const OpenSslErrorsCleared &) = delete;
    ~OpenSslErrorsCleared() { ERR_clear_error(); }
};

// True if the otherName entry carries the device-ID marker.  Only a SEQUENCE
// value is looked into; for it the string holds the whole DER encoding.
bool is_device_id_marker(const OTHERNAME *other_name) noexcept {
    const ASN1_TYPE *value =
        other_name != nullptr ? other_name->value : nullptr;
    if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) {
        return false;
    }
    const ASN1_STRING *encoding = value->value.sequence;
    return encoding != nullptr &&
           ASN1_STRING_type(encoding) == V_ASN1_SEQUENCE &&
           ASN1_STRING_length(encoding) == kMarkerLength &&
           memcmp(ASN1_STRING_get0_data(encoding), kMarkerPrefix,
                  sizeof kMarkerPrefix) == 0;
}

// True if any otherName entry of the certificate's one subjectAltName
// carries the marker.  No subjectAltName, more than one, or one that does
// not decode: false.
bool has_device_id_marker(X509 *cert) noexcept {
    GeneralNamesPtr names(static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        return false;
    }
    const int count = sk_GENERAL_NAME_num(names.get());
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name != nullptr && name->type == GEN_OTHERNAME &&
            is_device_id_marker(name->d.otherName)) {
            return true;
        }
    }
    return false;
}

// The engine answer, from the C library's allocator: a copy of engine, or
// of "" if that copy fails (NULL if that fails as well).
char *engine_answer(const char *engine) noexcept {
    char *answer = strdup(engine);
    if (answer == nullptr && engine[0] != '\0') {
        answer = strdup("");
    }
    return answer;
}

// The one value a successful read of one id appended, or NULL.
const char *read_value(const GPtrArray *values) noexcept {
    return values->len > 0
               ? static_cast<const char *>(g_ptr_array_index(values, 0))
               : nullptr;
}

}  // namespace
}  // namespace certutil

using namespace certutil;

CU_API char *cert_util_get_cert_engine(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, nullptr);

    // Declared so that they are released in the reverse order: the
    // certificate objects first, then the "pem" and the "type" values.
    GPtrArrayPtr type_values;
    GPtrArrayPtr pem_values(g_ptr_array_new_with_free_func(g_free));
    type_values.reset(g_ptr_array_new_with_free_func(g_free));
    BioPtr bio;
    X509Ptr cert;

    if (cert_util_get_properties(id, nullptr, type_values.get(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, pem_values.get()) != 0) {
        return nullptr;
    }

    if (g_strcmp0(read_value(type_values.get()), cert_util_type_cert()) != 0) {
        return engine_answer("");
    }

    // Each report carries its own error: nothing queued before counts, and
    // nothing of this call stays queued for a later one.
    ERR_clear_error();
    const OpenSslErrorsCleared cleared;
    bio.reset(BIO_new_mem_buf(read_value(pem_values.get()), -1));
    if (!bio) {
        log_and_record(CERT_UTIL_ERROR,
                       "Could not create BIO with PEM data: %s",
                       earliest_openssl_error().text);
        return nullptr;
    }
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        log_and_record(CERT_UTIL_ERROR,
                       "Could not create X509 certificate from PEM: %s",
                       earliest_openssl_error().text);
        return nullptr;
    }

    return engine_answer(has_device_id_marker(cert.get()) ? kSecureElementEngine
                                                          : "");
}
