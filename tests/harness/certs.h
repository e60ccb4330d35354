// SPDX-License-Identifier: MIT
// Certificate makers for the tests: a key, a certificate to fill in, and
// its signed PEM form.  Each test file adds the names and extensions its
// cases need.
#ifndef CERTUTIL_TEST_CERTS_H
#define CERTUTIL_TEST_CERTS_H

#include "fn_deleter.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace certtest {

using PkeyPtr = std::unique_ptr<EVP_PKEY, certutil::FnDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, certutil::FnDeleter<X509_free>>;

// A certificate being made and its key (null members: OpenSSL failed).
struct NewCert {
    PkeyPtr key;
    X509Ptr cert;
};

// A version-3 certificate with a fresh key (EC P-256, or RSA 2048 when rsa
// is set) as its public key, the given serial number, valid from now for
// an hour; no names, no extensions, not signed.
NewCert new_cert(long serial, bool rsa = false);

// Signs cert with key (SHA-256) and returns its PEM form ("" on failure).
std::string sign_to_pem(X509 *cert, EVP_PKEY *key);

}  // namespace certtest

#endif  // CERTUTIL_TEST_CERTS_H
