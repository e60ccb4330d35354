// SPDX-License-Identifier: MIT
// Test support for the certstore program: running it (the installed build,
// or the build with test hooks), making certificates for it, and looking at
// the store it changes.
#ifndef CERTUTIL_TEST_CERTSTORE_TOOL_H
#define CERTUTIL_TEST_CERTSTORE_TOOL_H

#include "fn_deleter.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/property_keys.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace certtest {

// ---- Running the program ------------------------------------------------------

// The tool as installed, and the same tool with its test hooks on.
extern const std::string kCertstore;
extern const std::string kCertstoreHooked;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::ostream &operator<<(std::ostream &os, const Result &run);

// The words that run program: under a cross build's emulator where the
// tests run under one, else program alone.
std::vector<std::string> tool_argv(const std::string &program);

// A started run of the tool, not yet waited for.
struct Child {
    GPid pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string err_seen;           // stderr read by wait_for_err, which finish() keeps
    std::vector<std::string> args;  // the tool's arguments
};
// Starts program with args; env holds "NAME=value" settings added to ours.
Child start_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {});
// The same run as user (group: the same number, no other groups).
Child start_tool_as(uid_t user, const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {});
// Reads the run's stderr until it holds text; false when the run ends first.
// The tool writes little, so its stdout cannot fill up meanwhile.
bool wait_for_err(Child &child, const std::string &text);
// Waits until child stops itself at a step of the hooked build; false when
// it ends instead (its end is left for finish()).
bool wait_stopped(const Child &child);
// Waits for the run and collects its output; a signal gives 128 + number.
// Output asked for with --json is kept for the schema's check (see
// harness/json_schema.h).
Result finish(Child &child);
Result run_tool(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {});
// Runs the installed tool (as user).
Result certstore(const std::vector<std::string> &args);
Result certstore_as(uid_t user, const std::vector<std::string> &args);
// The environment settings that preload the sync log module
// (harness/sync_log.cpp) into a run of the tool, with setting for it.
std::vector<std::string> preloaded(const std::string &setting);
// The same for another module of tests/harness; a sanitized build is told
// to tolerate a library loaded before its runtime.
std::vector<std::string> preloaded(const std::string &module, const std::string &setting);

// ---- Making certificates --------------------------------------------------------

using certutil::FnDeleter;

struct CertRecipe {
    std::string cn = "device-0001";
    std::string o = "Example Networks";
    std::string issuer_cn = "Example CA";  // the issuer's name (self-signed if equal to cn)
    long serial = 0x1001;
    std::string not_before = "20240102030405Z";
    std::string not_after = "20991231235959Z";
    bool rsa = false;
    bool marker = false;
    std::string key_usage = "critical,digitalSignature,keyAgreement";
    std::string ext_key_usage = "clientAuth";
    // In OpenSSL's configuration form ("critical,CA:TRUE"); none if empty.
    std::string basic_constraints;
    // A subject key identifier, and an authority key identifier where it
    // has an issuer: what tells apart CAs of one name (make_crl() then
    // names the key of its CA too).
    bool key_ids = false;
    // Further subjectAltName entries, in OpenSSL's configuration form
    // ("DNS:host.example.net,IP:192.0.2.1"); before the marker, if any.
    std::string alt_names;
};

struct Made {
    PkeyPtr key;
    X509Ptr cert;
    std::string pem;
};

// A certificate signed by a throw-away issuer key (the tool does not verify
// signatures, only the issuer's name counts), or by issuer (its subject is
// then the issuer's name; recipe.issuer_cn does not count).
Made make_cert(const CertRecipe &recipe, const Made *issuer = nullptr);

// The folder of the tests' input files, under the private /etc.  Inline,
// so that a constant of another file built from it at start-up never sees
// it empty.
inline const std::string kInputs = "/etc/certstore-test";
// Writes pem to kInputs/name.pem; its path.
std::string write_pem(const std::string &name, const std::string &pem);
// A certificate file made from recipe, ready for install.
std::string cert_file(const std::string &name, const CertRecipe &recipe);
CertRecipe with_serial(long serial, const std::string &cn);
// A self-signed CA (basicConstraints CA:TRUE, for signing certificates and
// CRLs), valid from 2000.
CertRecipe ca_recipe(const std::string &cn, long serial = 0x1001);
// A TLS server's certificate, valid from yesterday for 30 days.
CertRecipe leaf_recipe(long serial, const std::string &cn);
// A CRL of ca (PEM) that revokes the serials, its last update age seconds
// ago (a minute), its next update next_days ahead (a week), with a CRL
// number unless it is 0.
std::string make_crl(const Made &ca, const std::vector<long> &revoked, long number = 0,
                     long next_days = 7, long age = 60);
// Writes the CRL file with contents and its record, as certstore's CRL
// commands leave them.
void write_crl_file(const std::string &contents);
// An ASN.1 time (YYYYMMDDHHMMSSZ) days from now.
std::string time_in_days(long days);

// ---- Looking at the store -------------------------------------------------------

inline const std::string &kStore = kStoreDir;
// The 25 keys of a record, in the library's order.
inline constexpr const auto &kKeys = kPropertyKeys;

// The stored record of id, key by key, read through the library.
std::map<std::string, std::string> stored_record(const std::string &id);
// The registered file of id, or "".
std::string registered(const std::string &id);
// Whether anything (a link too) is at path.
bool exists(const std::string &path);
// The SHA-256 of data in lower-case hex, as the journal writes it.
std::string sha256_hex(const std::string &data);
// Takes key away from the stored record of id, as another program might.
void drop_key(const std::string &id, const std::string &key);

// Every path under /etc/certs/ and the entries of /etc that the test has
// changed, with the contents of the store's two configuration files.
struct Snapshot {
    std::vector<std::string> tree;
    std::vector<std::string> etc;
    std::optional<std::string> registry;
    std::optional<std::string> properties;
    bool operator==(const Snapshot &o) const {
        return tree == o.tree && etc == o.etc && registry == o.registry &&
               properties == o.properties;
    }
};

Snapshot snapshot();

// The store as it is: every entry below /etc/certs with its owner, group,
// mode and bytes or link text, so that a test that needs the same store
// many times makes it once and puts it back, rather than running the tool
// again for it (each run costs much under an emulator).
struct StoreEntry {
    std::string path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string data;  // a file's bytes, a link's text
};
using StoreCopy = std::vector<StoreEntry>;
StoreCopy keep_store();
// Wipes the store and makes it again as copy holds it.
void put_back_store(const StoreCopy &copy);
// The same for the tree at top (an image's root, say) and everything below.
StoreCopy keep_tree(const std::string &top);
void put_back_tree(const std::string &top, const StoreCopy &copy);

// The stores that one test case starts its rows from: each made through the
// tool the first time its key is asked for, then put back as it was.  Keep
// one in the fixture (it lives as long as the test case), so that a store
// never outlives the input files it was made from.
class KeptStores {
public:
    // The trees kept are the store, or top and what is below it.
    explicit KeptStores(std::string top = kCertRoot) : top_(std::move(top)) {}
    // Puts back the tree kept under key, or runs make and keeps what it
    // leaves (unless make failed).
    void make(const std::string &key, const std::function<void()> &make);

private:
    std::string top_;
    std::map<std::string, StoreCopy> kept_;
};

// Adds every entry below path (path included) to *out, not following
// links: its owner and group, mode, and its bytes or link text.
void describe(const std::string &path, std::map<std::string, std::string> *out);
std::ostream &operator<<(std::ostream &os, const Snapshot &s);

// An id in a form fit for a test's trace.
std::string printable_id(const std::string &id);
// The non-empty lines of text.
std::vector<std::string> lines(const std::string &text);

using Parser = std::unique_ptr<JsonParser, FnDeleter<g_object_unref>>;
// Parses text as JSON (a test failure if it is not).
Parser parse_json(const std::string &text);
// A member as text: its string, "true"/"false", "(null)" or "(absent)".
std::string member(JsonObject *object, const char *name);

// ---- The fixture ------------------------------------------------------------------

// The store that "certstore init" makes where there is none: made by the
// tool once per program and umask, then put back.  Where something is in
// the way already (a test's planted link or folder), init runs for real.
void fresh_store();

// A store made by "certstore init", wiped after each test.
class Certstore : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }
    void TearDown() override { certtest::wipe_store(); }

    // Installs and expects success.
    void install(const std::string &id, const std::string &file, bool ca = false) {
        std::vector<std::string> args = {"install", id, file};
        if (ca) {
            args.push_back("--ca");
        }
        const Result run = certstore(args);
        ASSERT_EQ(run.status, 0) << run;
    }
};

}  // namespace certtest

#endif  // CERTUTIL_TEST_CERTSTORE_TOOL_H
