// SPDX-License-Identifier: MIT
// Support for the end-to-end tests of the certstore program: running it,
// making certificates to install, and looking at the store it leaves.
#ifndef CERTUTIL_TEST_CERTSTORE_TOOL_H
#define CERTUTIL_TEST_CERTSTORE_TOOL_H

#include "fn_deleter.h"

#include <json-glib/json-glib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace certtest {

// ---- Running the program ------------------------------------------------------

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};
std::ostream &operator<<(std::ostream &os, const Result &run);

// Runs the built certstore with args and waits for it.
Result certstore(const std::vector<std::string> &args);
// Runs argv (a path, or a name looked up in PATH) with extra environment
// entries ("NAME=value"), in folder cwd ("" for the current one).
Result run_program(const std::vector<std::string> &argv,
                   const std::vector<std::string> &environment = {},
                   const std::string &cwd = "");
// The folder of the built certstore, to put in front of PATH.
std::string certstore_folder();

// ---- Making certificates --------------------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, certutil::FnDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, certutil::FnDeleter<X509_free>>;

struct CertRecipe {
    std::string cn = "device-0001";
    std::string o = "Example Networks";
    std::string issuer_cn = "Example CA";  // the issuer's name (self-signed if equal to cn)
    long serial = 0x1001;
    std::string not_before = "20240102030405Z";
    std::string not_after = "20991231235959Z";
    bool rsa = false;
    bool marker = false;  // the device-ID marker in the subjectAltName
    std::string key_usage = "critical,digitalSignature,keyAgreement";
    std::string ext_key_usage = "clientAuth";
    // Further subjectAltName entries, in OpenSSL's configuration form
    // ("DNS:host.example.net,IP:192.0.2.1"); before the marker, if any.
    std::string alt_names;
};

struct Made {
    PkeyPtr key;
    X509Ptr cert;
    std::string pem;
};

// A certificate signed by a throw-away key (the tool does not verify
// signatures, only the issuer's name counts).
Made make_cert(const CertRecipe &recipe);
CertRecipe with_serial(long serial, const std::string &cn);
// A certificate time (YYYYMMDDHHMMSSZ) days from now.
std::string time_in_days(long days);

// The folder of the tests' input files (outside the store).
extern const std::string kInputs;
// Writes an input file; returns its path.
std::string write_pem(const std::string &name, const std::string &pem);
// An input file holding a certificate made from recipe.
std::string cert_file(const std::string &name, const CertRecipe &recipe);

// ---- Looking at the store -------------------------------------------------------

extern const std::string kStore;
extern const std::string kRegistry;
extern const std::string kProperties;
// The 25 keys of a record, in the library's order.
extern const char *const kKeys[25];

// The stored record of id, key by key, read through the library; empty
// when it cannot be read.
std::map<std::string, std::string> stored_record(const std::string &id);
// The registered file of id, "" without an entry.
std::string registered(const std::string &id);
// Takes key away from the stored record of id, as another program might.
void drop_key(const std::string &id, const std::string &key);
// The non-empty lines of text.
std::vector<std::string> lines(const std::string &text);

using Parser = std::unique_ptr<JsonParser, certutil::FnDeleter<g_object_unref>>;
// Parses text as JSON (a test failure if it is not).
Parser parse_json(const std::string &text);
// A member as text: its string, "true"/"false", "(null)" or "(absent)".
std::string member(JsonObject *object, const char *name);

}  // namespace certtest

#endif  // CERTUTIL_TEST_CERTSTORE_TOOL_H
