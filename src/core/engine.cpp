// SPDX-License-Identifier: MIT
// Key engine detection: whether an installed certificate's key lives in the
// secure element.
#include "core_internal.h"
#include "engine_marker.h"
#include "store_core.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdlib.h>
#include <string.h>

namespace certutil {
namespace {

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
    return values->len > 0 ? static_cast<const char *>(g_ptr_array_index(values, 0)) : nullptr;
}

}  // namespace

char *cert_engine(const StoreLocation &store, const char *id) noexcept {
    // Declared so that they are released in the reverse order: the
    // certificate objects first, then the "pem" and the "type" values.
    GPtrArrayPtr type_values;
    GPtrArrayPtr pem_values(g_ptr_array_new_with_free_func(g_free));
    type_values.reset(g_ptr_array_new_with_free_func(g_free));
    BioPtr bio;
    X509Ptr cert;

    GPtrArray *arrays[kRecordValues] = {};
    arrays[0] = type_values.get();                 // "type"
    arrays[kRecordValues - 1] = pem_values.get();  // "pem"
    if (read_properties(store, id, nullptr, arrays) != 0) {
        return nullptr;
    }

    if (g_strcmp0(read_value(type_values.get()), kTypeCert) != 0) {
        return engine_answer("");
    }

    // Each report carries its own error: nothing queued before counts, and
    // nothing of this call stays queued for a later one.
    ERR_clear_error();
    const OpenSslErrorsCleared cleared;
    bio.reset(BIO_new_mem_buf(read_value(pem_values.get()), -1));
    if (!bio) {
        log_and_record(CERT_UTIL_ERROR, "Could not create BIO with PEM data: %s",
                       earliest_openssl_error().text);
        return nullptr;
    }
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        log_and_record(CERT_UTIL_ERROR, "Could not create X509 certificate from PEM: %s",
                       earliest_openssl_error().text);
        return nullptr;
    }

    return engine_answer(has_device_id_marker(cert.get()) ? kSecureElementEngine : "");
}

}  // namespace certutil
