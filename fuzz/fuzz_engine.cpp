// SPDX-License-Identifier: MIT
// The key engine's certificate parsing: the "pem" property of one
// certificate holds arbitrary text, or arbitrary DER wrapped as PEM.
//
// Input: one flag byte, then the payload.  Flag bit 0: the payload is DER
// (wrapped as PEM here) rather than the PEM text itself; bit 1: the record's
// type is "ca" rather than "cert".  The payload ends at its first NUL.
#include "fuzz_support.h"

#include "cert_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace fuzzing;

namespace {

constexpr const char kId[] = "fuzzed certificate";
constexpr const char kGroup[] = "fuzzed%20certificate";  // kId encoded

std::string pem_of_der(const std::string &der) {
    if (der.empty()) {  // nothing for OpenSSL to write
        return "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    }
    BIO *bio = BIO_new(BIO_s_mem());
    FUZZ_CHECK(bio != nullptr);
    FUZZ_CHECK(PEM_write_bio(bio, "CERTIFICATE", "",
                             reinterpret_cast<const unsigned char *>(der.data()),
                             static_cast<long>(der.size())) > 0);
    char *text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

// Whether OpenSSL itself reads the DER as a certificate.
bool is_certificate(const std::string &der) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(cert);
    return cert != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_store_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool der_payload = (data[0] & 1) != 0;
    const bool ca = (data[0] & 2) != 0;
    const std::string payload = split(data + 1, size - 1, '\0', 1)[0];
    // A DER payload may hold NULs: it is all of the rest.
    const std::string der(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string pem = der_payload ? pem_of_der(der) : payload;

    GKeyFilePtr properties(g_key_file_new());
    g_key_file_set_string(properties.get(), kGroup, "type",
                          ca ? cert_util_type_ca() : cert_util_type_cert());
    g_key_file_set_string(properties.get(), kGroup, "pem", pem.c_str());
    gsize length = 0;
    GCharPtr text(g_key_file_to_data(properties.get(), &length, nullptr));
    scratch::write_file(cert_util_get_properties_conf_full(), text.get(), length);

    cert_util_clear_error();
    char *engine = cert_util_get_cert_engine(kId);
    if (engine == nullptr) {
        // A failure is recorded; the "ca" type needs no parsing, and text
        // that OpenSSL reads as a certificate parses.
        FUZZ_CHECK(cert_util_error_code() != CERT_UTIL_OK && cert_util_error_msg() != nullptr);
        FUZZ_CHECK(!ca || !g_utf8_validate(pem.c_str(), -1, nullptr));
        FUZZ_CHECK(!der_payload || !is_certificate(der));
    } else {
        FUZZ_CHECK(cert_util_error_code() == CERT_UTIL_OK);
        FUZZ_CHECK(strcmp(engine, "") == 0 || strcmp(engine, "e4sss") == 0);
        FUZZ_CHECK(!ca || engine[0] == '\0');
        FUZZ_CHECK(!der_payload || ca || is_certificate(der));
    }
    free(engine);
    cert_util_clear_error();
    ERR_clear_error();
    return 0;
}
