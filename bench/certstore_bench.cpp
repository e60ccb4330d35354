// SPDX-License-Identifier: MIT
// Times the certstore commands on stores of N certificates (and 1 + N/100
// CAs) against a one-pass floor, and counts the bytes each command reads
// per store file; verify is also compared with `openssl verify -CApath`,
// export --ca-bundle with `cat` of the CA files.
//
// The floor is what any command that looks at the whole store must do at
// least, done in a new process of this program: load the registry and the
// properties file once each with GLib (every value read), and parse each
// "pem" once with OpenSSL.  The changing commands (install, replace,
// remove, crl install) have a one-pass floor (ChangeFloor): their change
// made on the files loaded once and written back durably once, with the
// journal around it.  Beside it, their former floor adds the library's own
// change calls to the loads (which load the file they change once more).
// verify and export --ca-bundle have the floor of LookupFloor: the loads,
// the "type" of every record, and the few files they need.
//
// Usage: certstore_bench [--sizes N,N...] [--runs R] [--tool PATH]
// (defaults 1000,10000, 5 and this build's certstore), or certstore_bench --store N PROGRAM
// ARGS..., which runs PROGRAM on a store of N certificates (for a profiler).  Runs as root in a
// private /etc; the runs interleave every figure, and the medians count.
#include "harness/certs.h"
#include "harness/paths.h"
#include "harness/property_keys.h"
#include "harness/scratch_store.h"

#include "cert_util.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using certtest::kProperties;
using certtest::kPropertyKeys;
using certtest::kRegistry;
using certtest::kStoreDir;

// The tool timed: this build's, or another (--tool) to compare builds.
std::string g_tool = CERTSTORE_PROGRAM;
const std::string kReadCount = READ_COUNT_MODULE;
const std::string kInput = "/etc/certs-bench-input.pem";
// The renewal of kInput that replace takes, a leaf of the store's CA that
// verify --file takes, and the CRL that crl install takes (a newer one for
// each run).
const std::string kRenewal = "/etc/certs-bench-renewal.pem";
const std::string kLeafInput = "/etc/certs-bench-leaf.pem";
const std::string kCrlInput = "/etc/certs-bench-crl.pem";
const std::string kCaFolder = "/etc/certs/mgmt/ca";
const std::string kCrlFile = "/etc/certs/mgmt/crl/crl.pem";
const std::string kNewId = "new-certificate";

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "certstore_bench: %s\n", what.c_str());
    exit(1);
}

double now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string id_of(int i) {
    char id[32];
    snprintf(id, sizeof id, "certificate-%06d", i);
    return id;
}

// ---- Running the tool -----------------------------------------------------------

// Runs the tool with args (its output thrown away); env adds settings.
// The exit status, 128 + signal for a signal.
int run_program(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
    const pid_t pid = fork();
    if (pid < 0) {
        die("fork failed");
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &setting : env) {
            putenv(const_cast<char *>(setting.c_str()));
        }
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return run_program(g_tool, args, env);
}

void expect(int status, const std::vector<int> &allowed, const std::string &what) {
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
        die(what + " exited with status " + std::to_string(status));
    }
}

// Bytes read of the registry and of the properties file by one run.
struct Reads {
    unsigned long long registry = 0;
    unsigned long long properties = 0;
};

Reads count_reads(const std::vector<std::string> &args, const std::vector<int> &statuses) {
    const std::string out = "/etc/certs-bench-reads";
    unlink(out.c_str());
    expect(run_tool(args, {"LD_PRELOAD=" + kReadCount, "CERTUTIL_READ_COUNT=" + out}), statuses,
           args[0] + " (reads counted)");
    Reads reads;
    std::ifstream in(out);
    unsigned long long bytes = 0;
    std::string path;
    while (in >> bytes >> path) {
        if (path == kRegistry) {
            reads.registry += bytes;
        } else if (path == kProperties) {
            reads.properties += bytes;
        }
    }
    return reads;
}

// ---- The store ------------------------------------------------------------------

// The positions of the values that differ from certificate to certificate.
constexpr std::size_t kSerialNo = 1;
constexpr std::size_t kSignature = 21;
constexpr std::size_t kPem = 24;
static_assert(kPropertyKeys.size() == 25, "the record's keys");

std::string hex_of(const unsigned char *data, int length, bool colons, const char *digits) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (colons && i > 0) {
            out.push_back(':');
        }
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// A certificate of the given serial: all share one key, their names and
// their validity, so that their records differ only in "serial_no",
// "signature" and "pem" (in the forms that certstore install stores).
struct BenchCert {
    std::string pem;
    std::string serial_no;
    std::string signature;
};

// The key of every certificate of the bench.
EVP_PKEY *shared_key() {
    static const certtest::PkeyPtr key(EVP_EC_gen("P-256"));
    return key.get();
}

BenchCert make_cert(long serial) {
    EVP_PKEY *const key = shared_key();
    const certtest::X509Ptr cert(X509_new());
    X509 *x = cert.get();
    if (key == nullptr || !x || X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial) != 1 ||
        ASN1_TIME_set_string(X509_getm_notBefore(x), "20260101000000Z") != 1 ||
        ASN1_TIME_set_string(X509_getm_notAfter(x), "20360101000000Z") != 1 ||
        X509_set_pubkey(x, key) != 1) {
        die("cannot make a certificate");
    }
    const auto text = [](const char *value) {
        return reinterpret_cast<const unsigned char *>(value);
    };
    X509_NAME *subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, text("Bench Networks"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, text("bench device"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC, text("Bench CA"), -1,
                               -1, 0);
    BenchCert out;
    out.pem = certtest::sign_to_pem(x, key);
    if (out.pem.empty()) {
        die("cannot sign a certificate");
    }
    const ASN1_INTEGER *number = X509_get0_serialNumber(x);
    out.serial_no = hex_of(ASN1_STRING_get0_data(number), ASN1_STRING_length(number), false,
                           "0123456789ABCDEF");
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, x);
    out.signature = hex_of(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature), true,
                           "0123456789abcdef");
    return out;
}

// The CA of the store's certificates ("CN=Bench CA", k = 0) or another one
// ("CN=Bench CA k"), self-signed with the key that all share.
std::string make_ca(int k) {
    const certtest::X509Ptr cert(X509_new());
    X509 *x = cert.get();
    const std::string cn = k == 0 ? "Bench CA" : "Bench CA " + std::to_string(k);
    X509_NAME *subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *constraints =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_EXTENSION *usage =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (X509_set_version(x, 2) != 1 || X509_set_issuer_name(x, subject) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), 0x100 + k) != 1 ||
        ASN1_TIME_set_string(X509_getm_notBefore(x), "20260101000000Z") != 1 ||
        ASN1_TIME_set_string(X509_getm_notAfter(x), "20360101000000Z") != 1 ||
        constraints == nullptr || usage == nullptr || X509_add_ext(x, constraints, -1) != 1 ||
        X509_add_ext(x, usage, -1) != 1 || X509_set_pubkey(x, shared_key()) != 1) {
        die("cannot make a CA");
    }
    X509_EXTENSION_free(constraints);
    X509_EXTENSION_free(usage);
    const std::string pem = certtest::sign_to_pem(x, shared_key());
    if (pem.empty()) {
        die("cannot sign a CA");
    }
    return pem;
}

// A CRL of "CN=Bench CA" with the CRL number, revoking nothing.
std::string make_crl(long number) {
    X509_CRL *crl = X509_CRL_new();
    X509_NAME *issuer = X509_NAME_new();
    ASN1_TIME *last = ASN1_TIME_set(nullptr, time(nullptr) - 60);
    ASN1_TIME *next = ASN1_TIME_set(nullptr, time(nullptr) + 7 * 86400);
    ASN1_INTEGER *crl_number = ASN1_INTEGER_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Bench CA"), -1, -1, 0);
    if (crl == nullptr || X509_CRL_set_version(crl, 1) != 1 ||
        X509_CRL_set_issuer_name(crl, issuer) != 1 || X509_CRL_set1_lastUpdate(crl, last) != 1 ||
        X509_CRL_set1_nextUpdate(crl, next) != 1 || ASN1_INTEGER_set(crl_number, number) != 1 ||
        X509_CRL_add1_ext_i2d(crl, NID_crl_number, crl_number, 0, 0) != 1 ||
        X509_CRL_sign(crl, shared_key(), EVP_sha256()) == 0) {
        die("cannot make a CRL");
    }
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    ASN1_INTEGER_free(crl_number);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_NAME_free(issuer);
    X509_CRL_free(crl);
    return pem;
}

// The 25 stored values of the record of id, read through the library.
std::vector<std::string> stored_values(const char *id) {
    GPtrArray *arrays[26];
    for (GPtrArray *&array : arrays) {
        array = g_ptr_array_new_with_free_func(g_free);
    }
    if (scratch::read_properties(id, arrays) != 0 || arrays[0]->len != 1) {
        die(std::string("cannot read the record of ") + id);
    }
    std::vector<std::string> values;
    for (std::size_t k = 1; k < 26; ++k) {
        values.emplace_back(static_cast<const char *>(g_ptr_array_index(arrays[k], 0)));
    }
    for (GPtrArray *array : arrays) {
        g_ptr_array_unref(array);
    }
    return values;
}

// The record of the certificate c: the values that certstore install
// stored for the template, with c's own where they differ.
std::vector<std::string> record_of(std::vector<std::string> values, const BenchCert &c) {
    values[kSerialNo] = c.serial_no;
    values[kSignature] = c.signature;
    values[kPem] = c.pem;
    return values;
}

// The CAs of the store: "bench-ca" (which issued every certificate) and
// one more per 100 certificates, installed with the tool before the
// certificates, so that their records are the tool's own.
int ca_count(int count) { return 1 + count / 100; }
std::string ca_id(int k) {
    char id[32];
    snprintf(id, sizeof id, "bench-ca-%03d", k);
    return id;
}

void install_cas(int count) {
    const std::string input = "/etc/certs-bench-ca.pem";
    for (int k = 0; k < ca_count(count); ++k) {
        scratch::write_file(input.c_str(), make_ca(k));
        expect(run_tool({"install", ca_id(k), input, "--ca"}), {0}, "install of a CA");
    }
    unlink(input.c_str());
}

// Writes kCrlInput: a CRL of bench-ca newer than any before.
void write_next_crl() {
    static long number = 0;
    scratch::write_file(kCrlInput.c_str(), make_crl(++number));
}

void install_next_crl() {
    write_next_crl();
    expect(run_tool({"crl", "install", kCrlInput}), {0}, "crl install");
}

// A store of count certificates as certstore install leaves it: the
// registry, the properties and one file per certificate.  The values are
// those that certstore install stores for the first certificate, with each
// one's own serial, signature and PEM.
void build_store(int count) {
    scratch::wipe_store();
    expect(run_tool({"init"}), {0}, "certstore init");
    scratch::write_file(kInput.c_str(), make_cert(0x10000).pem);
    expect(run_tool({"install", "template", kInput}), {0}, "install of the template");
    const std::vector<std::string> model = stored_values("template");
    expect(run_tool({"remove", "template"}), {0}, "remove of the template");
    install_cas(count);

    GKeyFile *registry = g_key_file_new();
    g_key_file_load_from_file(registry, kRegistry.c_str(), G_KEY_FILE_NONE, nullptr);
    GKeyFile *properties = g_key_file_new();
    g_key_file_load_from_file(properties, kProperties.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string id = id_of(i);
        const BenchCert c = make_cert(0x10000 + i);
        scratch::write_file((kStoreDir + "/" + id).c_str(), c.pem);
        g_key_file_set_string(registry, cert_util_get_cert_grp(), id.c_str(), id.c_str());
        const std::vector<std::string> values = record_of(model, c);
        for (std::size_t k = 0; k < kPropertyKeys.size(); ++k) {
            g_key_file_set_string(properties, id.c_str(), kPropertyKeys[k], values[k].c_str());
        }
    }
    scratch::write_file(kRegistry.c_str(), scratch::key_file_text(registry));
    scratch::write_file(kProperties.c_str(), scratch::key_file_text(properties));
    g_key_file_free(registry);
    g_key_file_free(properties);
    scratch::write_file(kInput.c_str(), make_cert(0x7fffffff).pem);
    scratch::write_file(kRenewal.c_str(), make_cert(0x7ffffffe).pem);
    scratch::write_file(kLeafInput.c_str(), make_cert(0x7ffffffd).pem);
    // A CRL of the CA of the leaves, so that verify applies it.
    install_next_crl();
}

long file_size(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    g_file_get_contents(path.c_str(), &text, &length, nullptr);
    g_free(text);
    return static_cast<long>(length);
}

// The time of one call of timed, in ms.
double time_ms(const std::function<void()> &timed) {
    const double start = now_ms();
    timed();
    return now_ms() - start;
}

// ---- The floor ------------------------------------------------------------------

// The parts of the floor, in ms, each done once in a new process, in this
// order, as a command does them: one load of the registry and one of the
// properties file, the read of every value of the properties, the parse of the first "pem" (which
// pays for OpenSSL's start), then of every other, the read and parse of
// every certificate file (what check looks at), and the library's change of
// an install (a new record and entry) and of a remove.
struct Floor {
    double registry = 0;
    double properties = 0;  // loaded and released, no value read
    double values = 0;      // every value of every record read
    double first_pem = 0;
    double pems = 0;  // all of them, the first one included
    double files = 0;
    double install = 0;
    double remove = 0;
};

// A floor's parts as an array: its members are doubles only.
template <typename Parts>
double *parts_of(Parts *f) {
    static_assert(sizeof(Parts) % sizeof(double) == 0, "plain doubles only");
    return reinterpret_cast<double *>(f);
}
template <typename Parts>
constexpr int kParts = static_cast<int>(sizeof(Parts) / sizeof(double));
constexpr int kFloorParts = kParts<Floor>;

void load_registry() {
    GKeyFile *registry = g_key_file_new();
    if (!g_key_file_load_from_file(registry, kRegistry.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr)) {
        die("floor: cannot load the registry");
    }
    gchar **keys = g_key_file_get_keys(registry, cert_util_get_cert_grp(), nullptr, nullptr);
    for (gchar **key = keys; key != nullptr && *key != nullptr; ++key) {
        g_free(g_key_file_get_string(registry, cert_util_get_cert_grp(), *key, nullptr));
    }
    g_strfreev(keys);
    g_key_file_free(registry);
}

GKeyFile *load_properties() {
    GKeyFile *properties = g_key_file_new();
    if (!g_key_file_load_from_file(properties, kProperties.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr)) {
        die("floor: cannot load the properties");
    }
    return properties;
}

// Reads every value of every record; every "pem" goes to pems.
void read_values(GKeyFile *properties, std::vector<std::string> *pems) {
    gchar **groups = g_key_file_get_groups(properties, nullptr);
    for (gchar **group = groups; *group != nullptr; ++group) {
        for (const char *key : kPropertyKeys) {
            gchar *value = g_key_file_get_string(properties, *group, key, nullptr);
            if (strcmp(key, "pem") == 0) {
                pems->emplace_back(value);
            }
            g_free(value);
        }
    }
    g_strfreev(groups);
}

void parse_pem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
        die("floor: a pem does not parse");
    }
    X509_free(cert);
    BIO_free(bio);
}

void library_call(int rc, const char *what) {
    if (rc != 0) {
        die(std::string(what) +
            " failed: " + (cert_util_error_msg() != nullptr ? cert_util_error_msg() : "?"));
    }
}

// The library's change of an install of a new record and entry.
void library_install(const std::vector<std::string> &v) {
    cert_util_clear_error();
    library_call(cert_util_set_properties(
                     kNewId.c_str(), v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
                     v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(),
                     v[9].c_str(), v[10].c_str(), v[11].c_str(), v[12].c_str(), v[13].c_str(),
                     v[14].c_str(), v[15].c_str(), v[16].c_str(), v[17].c_str(), v[18].c_str(),
                     v[19].c_str(), v[20].c_str(), v[21].c_str(), v[22].c_str(), v[23].c_str(),
                     v[24].c_str()),
                 "cert_util_set_properties");
    library_call(cert_util_add_cert_to_cnf(kNewId.c_str(), kNewId.c_str()),
                 "cert_util_add_cert_to_cnf");
}

void library_remove() {
    cert_util_clear_error();
    library_call(cert_util_remove_cert_from_cnf(kNewId.c_str()), "cert_util_remove_cert_from_cnf");
    library_call(cert_util_remove_cert_from_properties(kNewId.c_str()),
                 "cert_util_remove_cert_from_properties");
}

// One sample of the floor, in this process (see Floor); the store is as it
// was afterwards.
Floor measure_floor(int count) {
    Floor f;
    std::vector<std::string> pems;
    f.registry = time_ms(load_registry);
    GKeyFile *properties = nullptr;
    f.properties = time_ms([&] { properties = load_properties(); });
    f.values = time_ms([&] { read_values(properties, &pems); });
    f.properties += time_ms([&] { g_key_file_free(properties); });
    f.first_pem = time_ms([&] { parse_pem(pems.front()); });
    f.pems = f.first_pem + time_ms([&] {
                 for (std::size_t i = 1; i < pems.size(); ++i) {
                     parse_pem(pems[i]);
                 }
             });
    std::vector<std::string> files;
    for (int k = 0; k < ca_count(count); ++k) {
        files.push_back(kStoreDir + "/" + ca_id(k) + ".pem");
    }
    for (int i = 0; i < count; ++i) {
        files.push_back(kStoreDir + "/" + id_of(i));
    }
    f.files = time_ms([&] {
        for (const std::string &file : files) {
            gchar *text = nullptr;
            gsize length = 0;
            if (!g_file_get_contents(file.c_str(), &text, &length, nullptr)) {
                die("floor: cannot read a certificate file");
            }
            parse_pem(std::string(text, length));
            g_free(text);
        }
    });
    // A record of the store's form, of a serial that no other has.
    std::vector<std::string> v = stored_values(id_of(0).c_str());
    v[kSerialNo] = "NEW" + std::to_string(count);
    f.install = time_ms([&] { library_install(v); });
    f.remove = time_ms(library_remove);
    return f;
}

// ---- The floor of the commands that look issuers up ------------------------------

// What verify, crl install, replace and export --ca-bundle must do beyond
// the loads of the floor above, each in ms, done once in a new process:
// the "type" of every record read (of a loaded properties file), the
// certificate to verify read and parsed, the CA folder's name of its CA
// looked at and that CA's file read and parsed, the CRL file read and
// parsed, OpenSSL's verification with the CRL, every CA's file read,
// parsed and encoded again (the bundle), a CRL file and its record
// written durably (beside the real ones), and the library's change of a
// replace (a record stored over one that is there).
struct LookupFloor {
    double types = 0, leaf = 0, ca = 0, crl = 0, verification = 0;
    double ca_files = 0, crl_write = 0, replace = 0;
};
constexpr int kLookupFloorParts = kParts<LookupFloor>;

std::string read_whole(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) {
        die("floor: cannot read " + path);
    }
    std::string out(text, length);
    g_free(text);
    return out;
}

// pem parsed by read (a certificate's or a CRL's reader of OpenSSL).
template <typename T>
T *parsed_with(T *(*read)(BIO *, T **, pem_password_cb *, void *), const std::string &pem,
               const char *what) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    T *out = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (out == nullptr) {
        die(std::string("floor: ") + what + " does not parse");
    }
    return out;
}

X509 *parsed(const std::string &pem) {
    return parsed_with(PEM_read_bio_X509, pem, "a certificate");
}

X509_CRL *parsed_crl(const std::string &pem) {
    return parsed_with(PEM_read_bio_X509_CRL, pem, "a CRL");
}

// The CA folder's name for a CA of the subject name issuer (its first).
std::string ca_folder_name(const X509_NAME *issuer) {
    char text[16];
    snprintf(text, sizeof text, "%08lx",
             X509_NAME_hash_ex(issuer, nullptr, nullptr, nullptr) & 0xffffffffUL);
    return kCaFolder + "/" + text + ".0";
}

void sync_folder(const std::string &folder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        die("floor: cannot sync " + folder);
    }
    close(dir);
}

// contents written to path as a durable write does: a new file, synced,
// renamed into place, the folder synced.
void write_durably(const std::string &path, const std::string &contents) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        die("floor: cannot write " + path);
    }
    sync_folder(path.substr(0, path.rfind('/')));
}

LookupFloor measure_lookup_floor(int count) {
    LookupFloor f;
    GKeyFile *properties = load_properties();
    f.types = time_ms([&] {
        gchar **groups = g_key_file_get_groups(properties, nullptr);
        for (gchar **group = groups; *group != nullptr; ++group) {
            g_free(g_key_file_get_string(properties, *group, "type", nullptr));
        }
        g_strfreev(groups);
    });
    g_key_file_free(properties);
    X509 *leaf = nullptr;
    f.leaf = time_ms([&] { leaf = parsed(read_whole(kLeafInput)); });
    X509 *ca = nullptr;
    f.ca = time_ms([&] {
        const std::string name = ca_folder_name(X509_get_issuer_name(leaf));
        struct stat st {};
        char target[4096];
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        if (lstat(name.c_str(), &st) != 0 || n <= 0) {
            die("floor: no CA folder name " + name);
        }
        ca = parsed(read_whole(kCaFolder + "/" + std::string(target, static_cast<std::size_t>(n))));
    });
    X509_CRL *crl = nullptr;
    f.crl = time_ms([&] { crl = parsed_crl(read_whole(kCrlFile)); });
    f.verification = time_ms([&] {
        X509_STORE *store = X509_STORE_new();
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_add_cert(store, ca);
        X509_STORE_add_crl(store, crl);
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
        if (X509_STORE_CTX_init(ctx, store, leaf, nullptr) != 1 || X509_verify_cert(ctx) != 1) {
            die("floor: the leaf does not verify");
        }
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    });
    X509_free(leaf);
    X509_free(ca);
    f.ca_files = time_ms([&] {
        std::string bundle;
        for (int k = 0; k < ca_count(count); ++k) {
            X509 *cert = parsed(read_whole(kStoreDir + "/" + ca_id(k) + ".pem"));
            BIO *bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, cert);
            char *data = nullptr;
            const long length = BIO_get_mem_data(bio, &data);
            bundle.append(data, static_cast<std::size_t>(length));
            BIO_free(bio);
            X509_free(cert);
        }
    });
    const std::string crl_text = read_whole(kCrlFile);
    X509_CRL_free(crl);
    const std::string beside = kCrlFile + ".bench";
    f.crl_write = time_ms([&] {
        write_durably(beside, crl_text);
        write_durably(beside + ".sha256", std::string(64, '0') + "  " + kCrlFile + "\n");
    });
    unlink(beside.c_str());
    unlink((beside + ".sha256").c_str());
    // A replace stores a record over kNewId's: made first, removed after.
    std::vector<std::string> v = stored_values(id_of(0).c_str());
    v[kSerialNo] = "NEW" + std::to_string(count);
    library_install(v);
    v[kSerialNo] = "RENEWED" + std::to_string(count);
    f.replace = time_ms([&] {
        cert_util_clear_error();
        std::vector<const char *> c;
        for (const std::string &value : v) {
            c.push_back(value.c_str());
        }
        library_call(cert_util_set_properties(kNewId.c_str(), c[0], c[1], c[2], c[3], c[4], c[5],
                                              c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
                                              c[14], c[15], c[16], c[17], c[18], c[19], c[20],
                                              c[21], c[22], c[23], c[24]),
                     "cert_util_set_properties");
    });
    library_remove();
    return f;
}

// ---- The one-pass floor of the changing commands ---------------------------------

// What install, replace, remove and crl install must do at least, each
// whole in ms, done once in a new process: every file loaded once with
// GLib, the values the command looks at read of the loaded copy, each PEM
// it needs parsed once, the change made on the loaded GKeyFile, and every
// file written durably once, with the journal's write and removal around
// the change (see write_durably and the journal helpers below).  The
// writes go to names beside the store's own (kBeside), so the store stays
// as it was; the loaded files are released after the timing (the process
// ends anyway).
struct ChangeFloor {
    double install = 0, replace = 0, remove = 0, crl_install = 0;
};
constexpr int kChangeFloorParts = kParts<ChangeFloor>;

const std::string kBeside = ".bench-floor";
const std::string kMgmtDir = "/etc/certs/mgmt";
const std::string kJournal = kMgmtDir + "/certstore.journal" + kBeside;
// The values install's duplicate rule compares with every record.
constexpr const char *kIdentity[] = {"serial_no", "i_C", "i_ST", "i_L", "i_O", "i_OU", "i_CN"};

GKeyFile *load_key_file(const std::string &path) {
    GKeyFile *file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        die("floor: cannot load " + path);
    }
    return file;
}

// The journal as a command writes it: a new file written and synced, its
// name linked, the folder synced; and removed, the folder synced.
void write_journal(const std::string &text) {
    const std::string temp = kJournal + ".part";
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || link(temp.c_str(), kJournal.c_str()) != 0 ||
        unlink(temp.c_str()) != 0) {
        die("floor: cannot write the journal");
    }
    sync_folder(kMgmtDir);
}

void remove_journal() {
    if (unlink(kJournal.c_str()) != 0) {
        die("floor: cannot remove the journal");
    }
    sync_folder(kMgmtDir);
}

// A journal of the usual size: a header and one step per file changed.
const std::string kJournalText = std::string(320, 'j') + "\n";

void write_key_file(GKeyFile *file, const std::string &path) {
    gsize length = 0;
    gchar *text = g_key_file_to_data(file, &length, nullptr);
    write_durably(path + kBeside, std::string(text, length));
    g_free(text);
}

void read_keys(GKeyFile *properties, const char *group, const char *const *keys,
               std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        g_free(g_key_file_get_string(properties, group, keys[k], nullptr));
    }
}

// The identity values of every record (install's and replace's duplicate
// rule).
void read_identities(GKeyFile *properties) {
    gchar **groups = g_key_file_get_groups(properties, nullptr);
    for (gchar **group = groups; *group != nullptr; ++group) {
        read_keys(properties, *group, kIdentity, std::size(kIdentity));
    }
    g_strfreev(groups);
}

void set_record(GKeyFile *properties, const std::string &id,
                const std::vector<std::string> &values) {
    for (std::size_t k = 0; k < kPropertyKeys.size(); ++k) {
        g_key_file_set_string(properties, id.c_str(), kPropertyKeys[k], values[k].c_str());
    }
}

// What install and replace do before the records change: the input read
// and parsed (into certs), the certificate file written durably to path,
// the journal written.  The input's PEM.
std::string stage_certificate(const std::string &input, const std::string &path,
                              std::vector<X509 *> *certs) {
    std::string pem = read_whole(input);
    certs->push_back(parsed(pem));
    write_durably(path, pem);
    write_journal(kJournalText);
    return pem;
}

ChangeFloor measure_change_floor(int count) {
    ChangeFloor f;
    const char *const group = cert_util_get_cert_grp();
    const std::string stored = id_of(count - 1);
    const std::string cert_beside = kStoreDir + "/" + kNewId + kBeside;
    std::vector<std::string> model = stored_values(id_of(0).c_str());
    std::vector<GKeyFile *> loaded;
    std::vector<X509 *> certs;

    f.install = time_ms([&] {
        GKeyFile *registry = load_key_file(kRegistry);
        GKeyFile *properties = load_key_file(kProperties);
        loaded = {registry, properties};
        if (g_key_file_has_key(registry, group, kNewId.c_str(), nullptr)) {
            die("floor: the new id is installed");
        }
        read_identities(properties);
        model[kPem] = stage_certificate(kInput, cert_beside, &certs);
        set_record(properties, kNewId, model);
        g_key_file_set_string(registry, group, kNewId.c_str(), kNewId.c_str());
        write_key_file(properties, kProperties);
        write_key_file(registry, kRegistry);
        remove_journal();
    });

    f.replace = time_ms([&] {
        GKeyFile *registry = load_key_file(kRegistry);
        GKeyFile *properties = load_key_file(kProperties);
        loaded.insert(loaded.end(), {registry, properties});
        if (!g_key_file_has_key(registry, group, stored.c_str(), nullptr)) {
            die("floor: no id to replace");
        }
        read_identities(properties);
        std::vector<std::string> old;
        for (const char *key : kPropertyKeys) {
            gchar *value = g_key_file_get_string(properties, stored.c_str(), key, nullptr);
            old.emplace_back(value != nullptr ? value : "");
            g_free(value);
        }
        certs.push_back(parsed(old[kPem]));
        model[kPem] = stage_certificate(kRenewal, cert_beside, &certs);
        set_record(properties, stored, model);
        write_key_file(properties, kProperties);
        remove_journal();
    });

    scratch::write_file(cert_beside.c_str(), model[kPem]);
    f.remove = time_ms([&] {
        GKeyFile *registry = load_key_file(kRegistry);
        GKeyFile *properties = load_key_file(kProperties);
        loaded.insert(loaded.end(), {registry, properties});
        if (!g_key_file_has_key(registry, group, stored.c_str(), nullptr)) {
            die("floor: no id to remove");
        }
        read_keys(properties, stored.c_str(), kPropertyKeys.data(), kPropertyKeys.size());
        write_journal(kJournalText);
        g_key_file_remove_group(properties, stored.c_str(), nullptr);
        g_key_file_remove_key(registry, group, stored.c_str(), nullptr);
        write_key_file(properties, kProperties);
        write_key_file(registry, kRegistry);
        if (unlink(cert_beside.c_str()) != 0) {
            die("floor: cannot remove " + cert_beside);
        }
        sync_folder(kStoreDir);
        remove_journal();
    });

    const std::string crl_beside = kCrlFile + kBeside;
    std::vector<X509_CRL *> crls;
    f.crl_install = time_ms([&] {
        GKeyFile *registry = load_key_file(kRegistry);
        GKeyFile *properties = load_key_file(kProperties);
        loaded.insert(loaded.end(), {registry, properties});
        gchar **groups = g_key_file_get_groups(properties, nullptr);
        for (gchar **g = groups; *g != nullptr; ++g) {
            g_free(g_key_file_get_string(properties, *g, "type", nullptr));
        }
        g_strfreev(groups);
        const std::string input = read_whole(kCrlInput);
        X509_CRL *crl = parsed_crl(input);
        crls.push_back(crl);
        crls.push_back(parsed_crl(read_whole(kCrlFile)));
        const std::string name = ca_folder_name(X509_CRL_get_issuer(crl));
        char target[4096];
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            die("floor: no CA folder name " + name);
        }
        X509 *ca =
            parsed(read_whole(kCaFolder + "/" + std::string(target, static_cast<std::size_t>(n))));
        certs.push_back(ca);
        if (X509_CRL_verify(crl, X509_get0_pubkey(ca)) != 1) {
            die("floor: the CRL does not verify");
        }
        write_journal(kJournalText);
        write_durably(crl_beside, input);
        write_durably(crl_beside + ".sha256", std::string(64, '0') + "  " + kCrlFile + "\n");
        remove_journal();
    });

    for (GKeyFile *file : loaded) {
        g_key_file_free(file);
    }
    for (X509 *cert : certs) {
        X509_free(cert);
    }
    for (X509_CRL *crl : crls) {
        X509_CRL_free(crl);
    }
    for (const std::string &path : {cert_beside, kProperties + kBeside, kRegistry + kBeside,
                                    crl_beside, crl_beside + ".sha256"}) {
        unlink(path.c_str());
    }
    return f;
}

// One sample of a floor, taken in a new process of this program (option
// --floor or --lookup-floor), which starts as cold as a command does.
std::vector<double> parts_in_new_process(const char *option, int count, int parts) {
    int out[2];
    if (pipe(out) != 0) {
        die("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const std::string n = std::to_string(count);
        execl("/proc/self/exe", "certstore_bench", option, n.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<double> values(static_cast<std::size_t>(parts));
    std::istringstream in(text);
    for (double &value : values) {
        in >> value;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !in) {
        die(std::string("the floor's process failed (") + option + ")");
    }
    return values;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- The report -----------------------------------------------------------------

struct Command {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> statuses;  // the statuses it may end with
    // Run before each run of the command, not timed (a new input).
    std::function<void()> before = nullptr;
};

// A program to compare a command with, run as it is.
struct External {
    const char *name;
    std::string program;
    std::vector<std::string> args;
};

void bench(int count, int runs) {
    build_store(count);
    const long registry_size = file_size(kRegistry);
    const long properties_size = file_size(kProperties);
    const std::string last = id_of(count - 1);
    std::vector<std::string> ca_files;
    for (int k = 0; k < ca_count(count); ++k) {
        ca_files.push_back(kStoreDir + "/" + ca_id(k) + ".pem");
    }
    const std::vector<Command> commands = {
        {"list", {"list"}, {0}},
        {"show", {"show", last}, {0}},
        {"check", {"check"}, {0}},
        {"check --metrics", {"check", "--metrics"}, {0}},
        {"verify ID", {"verify", last}, {0}},
        {"verify --file", {"verify", "--file", kLeafInput}, {0}},
        {"export --ca-bundle", {"export", "--ca-bundle"}, {0}},
        {"crl install", {"crl", "install", kCrlInput}, {0}, write_next_crl},
        // install runs on the store without the new certificate, replace and
        // remove on the store with it: the order of the list keeps that.
        {"install", {"install", kNewId, kInput}, {0}},
        {"replace", {"replace", kNewId, kRenewal}, {0}},
        {"remove", {"remove", kNewId}, {0}},
    };
    const std::vector<External> externals = {
        {"openssl verify -CApath",
         "openssl",
         {"verify", "-crl_check", "-CApath", kCaFolder, kLeafInput}},
        {"cat of the CA files", "cat", ca_files},
    };
    // Each run takes one sample of everything, so that a load on the
    // machine that comes and goes weighs on the floor as on the commands;
    // the medians of the runs count.
    std::vector<std::vector<double>> floor_samples(kFloorParts);
    std::vector<std::vector<double>> lookup_samples(kLookupFloorParts);
    std::vector<std::vector<double>> change_samples(kChangeFloorParts);
    std::vector<double> starts;
    std::vector<std::vector<double>> times(commands.size());
    std::vector<std::vector<double>> external_times(externals.size());
    for (int run = 0; run < runs; ++run) {
        const std::vector<double> sample = parts_in_new_process("--floor", count, kFloorParts);
        const std::vector<double> lookup =
            parts_in_new_process("--lookup-floor", count, kLookupFloorParts);
        for (int i = 0; i < kFloorParts; ++i) {
            floor_samples[i].push_back(sample[i]);
        }
        for (int i = 0; i < kLookupFloorParts; ++i) {
            lookup_samples[i].push_back(lookup[i]);
        }
        const std::vector<double> change =
            parts_in_new_process("--change-floor", count, kChangeFloorParts);
        for (int i = 0; i < kChangeFloorParts; ++i) {
            change_samples[i].push_back(change[i]);
        }
        starts.push_back(time_ms([] { expect(run_tool({"--version"}), {0}, "--version"); }));
        for (std::size_t e = 0; e < externals.size(); ++e) {
            const External &x = externals[e];
            external_times[e].push_back(
                time_ms([&] { expect(run_program(x.program, x.args), {0}, x.name); }));
        }
        for (std::size_t c = 0; c < commands.size(); ++c) {
            if (commands[c].before) {
                commands[c].before();
            }
            times[c].push_back(time_ms([&] {
                expect(run_tool(commands[c].args), commands[c].statuses, commands[c].name);
            }));
        }
    }
    Floor f;
    for (int i = 0; i < kFloorParts; ++i) {
        parts_of(&f)[i] = median(floor_samples[i]);
    }
    LookupFloor l;
    for (int i = 0; i < kLookupFloorParts; ++i) {
        parts_of(&l)[i] = median(lookup_samples[i]);
    }
    ChangeFloor one_pass;
    for (int i = 0; i < kChangeFloorParts; ++i) {
        parts_of(&one_pass)[i] = median(change_samples[i]);
    }
    const double start = median(starts);
    printf("N = %d (and %d CAs): registry %ld bytes, properties %ld bytes, medians of %d runs\n",
           count, ca_count(count), registry_size, properties_size, runs);
    printf("  floor parts (ms): registry load %.2f, properties load %.2f, every value %.2f,"
           " first pem %.2f, every pem %.2f,\n  every file %.2f; library change: install %.2f,"
           " remove %.2f, replace %.2f; process start (certstore --version) %.2f\n",
           f.registry, f.properties, f.values, f.first_pem, f.pems, f.files, f.install, f.remove,
           l.replace, start);
    printf("  lookup parts (ms): every type %.2f, certificate %.2f, its CA by the CA folder"
           " %.2f, CRL file %.2f,\n  verification %.2f, every CA file %.2f, CRL file written"
           " %.2f\n",
           l.types, l.leaf, l.ca, l.crl, l.verification, l.ca_files, l.crl_write);
    printf("  one-pass floors (ms): install %.2f, replace %.2f, remove %.2f, crl install %.2f\n",
           one_pass.install, one_pass.replace, one_pass.remove, one_pass.crl_install);

    const double loads = f.registry + f.properties;
    // verify reads no record: the registry (for the id's file), no
    // properties.
    const double verify_floor = f.registry + l.leaf + l.ca + l.crl + l.verification;
    // The floor of each command; those of the changing commands are their
    // one-pass floors (ChangeFloor).
    const double floors[] = {
        loads + f.values + f.pems,            // list
        loads + f.first_pem,                  // show
        loads + f.values + f.pems + f.files,  // check
        loads + f.values + f.pems + f.files,  // check --metrics
        verify_floor,                         // verify ID
        verify_floor,                         // verify --file
        loads + l.types + l.ca_files,         // export --ca-bundle
        one_pass.crl_install,
        one_pass.install,
        one_pass.replace,
        one_pass.remove,
    };
    // The floors with the library's change: the loads and parses, then the
    // library's own calls, which load the file they rewrite once more
    // (crl install: the writes of the CRL file and its record, no journal).
    std::vector<double> with_library(std::begin(floors), std::end(floors));
    with_library[7] = loads + l.types + 2 * l.crl + l.ca + l.crl_write;
    with_library[8] = loads + f.first_pem + f.install;
    with_library[9] = loads + f.first_pem + l.replace;
    with_library[10] = loads + f.remove;
    printf("  %-20s %9s %9s %7s %12s %10s %14s %16s\n", "command", "time ms", "floor ms", "ratio",
           "ratio+start", "/library", "registry read", "properties read");
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const Command &command = commands[c];
        if (command.before) {
            command.before();
        }
        const Reads reads = count_reads(command.args, command.statuses);
        const double t = median(times[c]);
        printf("  %-20s %9.2f %9.2f %6.2fx %11.2fx %9.2fx %13.2fx %15.2fx\n", command.name, t,
               floors[c], t / floors[c], t / (floors[c] + start), t / with_library[c],
               double(reads.registry) / registry_size, double(reads.properties) / properties_size);
    }
    // The external comparisons: verify ID and --file to OpenSSL's lookup of
    // the CA folder, export --ca-bundle to a concatenation of the CA files.
    const double openssl = median(external_times[0]);
    const double cat = median(external_times[1]);
    printf("  %-20s %9.2f   verify ID %.2fx, verify --file %.2fx\n", externals[0].name, openssl,
           median(times[4]) / openssl, median(times[5]) / openssl);
    printf("  %-20s %9.2f   export --ca-bundle %.2fx\n", externals[1].name, cat,
           median(times[6]) / cat);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--lookup-floor") == 0) {
        LookupFloor f = measure_lookup_floor(atoi(argv[2]));
        for (int i = 0; i < kLookupFloorParts; ++i) {
            printf("%f\n", parts_of(&f)[i]);
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--change-floor") == 0) {
        ChangeFloor f = measure_change_floor(atoi(argv[2]));
        for (int i = 0; i < kChangeFloorParts; ++i) {
            printf("%f\n", parts_of(&f)[i]);
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--floor") == 0) {
        // Started by parts_in_new_process, in the private /etc already.
        Floor f = measure_floor(atoi(argv[2]));
        for (int i = 0; i < kFloorParts; ++i) {
            printf("%f\n", parts_of(&f)[i]);
        }
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "--store") == 0) {
        // A store of N certificates for a program to look at (a profiler
        // around certstore, say); it goes away with the namespace.
        scratch::enter_private_etc();
        build_store(atoi(argv[2]));
        execvp(argv[3], argv + 3);
        die(std::string("cannot run ") + argv[3]);
    }
    std::vector<int> sizes = {1000, 10000};
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--sizes") == 0) {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                sizes.push_back(atoi(item.c_str()));
            }
        } else if (strcmp(argv[i], "--runs") == 0) {
            runs = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--tool") == 0) {
            g_tool = argv[i + 1];
        } else {
            die(std::string("unknown option ") + argv[i]);
        }
    }
    if ((argc - 1) % 2 != 0 || runs < 1 ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 1; })) {
        die("usage: certstore_bench [--sizes N,N...] [--runs R] [--tool PATH] | "
            "--store N PROGRAM ARGS...");
    }
    scratch::enter_private_etc();
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                              nullptr);
    for (int count : sizes) {
        bench(count, runs);
    }
    scratch::wipe_store();
    return 0;
}
