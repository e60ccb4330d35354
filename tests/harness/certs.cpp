// SPDX-License-Identifier: MIT
// Certificate makers for the tests (see certs.h).
#include "harness/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace certtest {

// Names, extensions and the signature are left to the caller, so sign_to_pem() comes last, once
// nothing in the certificate will change any more.
NewCert new_cert(long serial, bool rsa) {
    NewCert made;
    made.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509 *x = made.cert.get();
    // The version field counts from zero, so 2 stands for version 3.
    if (!made.key || x == nullptr || X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), 3600) == nullptr ||
        X509_set_pubkey(x, made.key.get()) != 1) {
        // Both members are null again, so callers can test cert alone.
        return NewCert{};
    }
    return made;
}

std::string sign_to_pem(X509 *cert, EVP_PKEY *key) {
    std::unique_ptr<BIO, certutil::FnDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    if (X509_sign(cert, key, EVP_sha256()) <= 0 || !bio ||
        PEM_write_bio_X509(bio.get(), cert) != 1) {
        return "";
    }
    // data points into the BIO's own memory, so the string is copied out before bio is freed.
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace certtest
