// SPDX-License-Identifier: MIT
// Running the certstore program and making and looking at its inputs and
// the store, for the tool's end-to-end tests.
#include "harness/certstore_tool.h"

#include "harness/harness.h"
#include "harness/json_schema.h"
#include "harness/private_etc.h"

#include "cert_util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace certtest {

std::ostream &operator<<(std::ostream &os, const Result &run) {
    return os << "status " << run.status << "\n--- stdout\n"
              << run.out << "--- stderr\n"
              << run.err;
}

// Both strings are filled at start-up, so a constant in another source file must not be built from
// them: it could see them still empty.
const std::string kCertstore = CERTSTORE_PROGRAM;
const std::string kCertstoreHooked = CERTSTORE_HOOKED_PROGRAM;

namespace {

// Reads both pipes to their ends at once, so that neither fills up while
// the other is read (a message may name an id of 128 KiB).
void read_both(int out_fd, int err_fd, std::string *out, std::string *err) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {out, err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        // There is no time limit. An entry whose descriptor is negative is ignored by poll, which
        // is how a finished pipe drops out.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone,
            // and only the read of 0 bytes then counts it as ended.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(fds[i].fd);
                // The -1 takes this pipe out of the next poll and keeps the loop at the end from
                // closing it twice.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Only a failed poll leaves something to close here; after a normal end both entries are -1.
    for (const struct pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
}

}  // namespace

// The program is the last word, after the emulator and its options. start() relies on that when it
// pops it to put further options in between.
std::vector<std::string> tool_argv(const std::string &program) {
    std::vector<std::string> words;
    std::unique_ptr<gchar *, FnDeleter<g_strfreev>> emulator(
        g_strsplit(CERTSTORE_EMULATOR, " ", -1));
    for (gchar **word = emulator.get(); *word != nullptr; ++word) {
        // Two spaces in a row give an empty word, which must not become an argument.
        if (**word != '\0') {
            words.emplace_back(*word);
        }
    }
    words.push_back(program);
    return words;
}

namespace {

// Run in the child before it executes the program: drops to the user (with
// that user's number as its group, and no other groups).
void become_user(gpointer user) {
    const auto uid = static_cast<uid_t>(GPOINTER_TO_UINT(user));
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups. A failure at any step ends the child, so the program never runs with more rights
    // than the test asked for.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        // _exit() skips the exit handlers and buffered output that the child inherited from the
        // test program. finish() then reports status 127.
        _exit(127);
    }
}

// Common to all the ways of starting the tool: it builds the argument list and the environment,
// spawns the child with a pipe each for stdout and stderr, and leaves the waiting to finish().
Child start(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env, std::optional<uid_t> user) {
    // A cross build runs the tool under the same emulator as the tests.
    std::vector<std::string> copies = tool_argv(program);
    copies.pop_back();  // the program follows the emulator's own options
    const bool emulated = !copies.empty();
    // This is a copy, so the test program's own environment stays as it is. g_environ_setenv()
    // takes the list over and may move it, hence the assignment back in the loop.
    GStrv environment = g_get_environ();
    for (const std::string &setting : env) {
        if (emulated && setting.compare(0, 11, "LD_PRELOAD=") == 0) {
            // For the emulated program only, not for the emulator (qemu-user).
            copies.insert(copies.end(), {"-E", setting});
            continue;
        }
        // The split is at the first equals sign, so a value may hold more of them:
        // ASAN_OPTIONS=a=0 sets ASAN_OPTIONS to a=0.
        const std::string::size_type equals = setting.find('=');
        environment = g_environ_setenv(environment, setting.substr(0, equals).c_str(),
                                       setting.substr(equals + 1).c_str(), TRUE);
    }
    copies.push_back(program);
    copies.insert(copies.end(), args.begin(), args.end());
    // The pointers lead into the strings of copies, so they are taken only after its last
    // insertion; a later one could move the strings.
    std::vector<char *> argv;
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Child child;
    child.args = args;
    GError *error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the exit status for waitpid() in finish(), so each child
    // started has to be finished or it stays a zombie. The search in PATH lets the emulator be
    // given by its bare name.
    if (!g_spawn_async_with_pipes(
            nullptr, argv.data(), environment,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
            user ? become_user : nullptr, user ? GUINT_TO_POINTER(*user) : nullptr, &child.pid,
            nullptr, &child.out_fd, &child.err_fd, &error)) {
        ADD_FAILURE() << "cannot run " << program << ": " << error->message;
        g_error_free(error);
    }
    g_strfreev(environment);
    return child;
}

}  // namespace

Child start_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env) {
    return start(program, args, env, std::nullopt);
}

Child start_tool_as(uid_t user, const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env) {
    return start(program, args, env, user);
}

bool wait_stopped(const Child &child) {
    siginfo_t info{};
    // WNOWAIT only looks at the state and leaves it in place, so that an exit seen here can still
    // be collected by finish().
    while (waitid(P_PID, child.pid, &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    if (info.si_code != CLD_STOPPED) {
        return false;
    }
    // This second call, without WNOWAIT, takes the stop report away. Otherwise the next
    // wait_stopped() could see the same stop again after the child was continued.
    return waitid(P_PID, child.pid, &info, WSTOPPED) == 0;
}

bool wait_for_err(Child &child, const std::string &text) {
    char buffer[512];
    // All the text read so far is searched before each read. A match split over two reads is
    // found, and text that an earlier call already read returns at once.
    while (child.err_seen.find(text) == std::string::npos) {
        const ssize_t n = read(child.err_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes means that every writer has closed stderr, so the text can no longer
        // come.
        if (n <= 0) {
            return false;
        }
        child.err_seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

Result finish(Child &child) {
    Result run;
    // A child that was finished before, or never started, gives the default result: status -1 and
    // no output.
    if (child.pid <= 0) {
        return run;
    }
    // The pipes are drained before waitpid(): a child blocked on a full pipe would never exit.
    // read_both() also closes both descriptors, so child must not be read afterwards.
    read_both(child.out_fd, child.err_fd, &run.out, &run.err);
    // What wait_for_err() took from the pipe came first, so it goes in front.
    run.err.insert(0, child.err_seen);
    int wait_status = 0;
    while (waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    // A run ended by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    keep_json_output(child.args, run.status, run.out);
    return run;
}

Result run_tool(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env) {
    Child child = start_tool(program, args, env);
    return finish(child);
}

Result certstore(const std::vector<std::string> &args) { return run_tool(kCertstore, args); }

Result certstore_as(uid_t user, const std::vector<std::string> &args) {
    Child child = start_tool_as(user, kCertstore, args);
    return finish(child);
}

std::vector<std::string> preloaded(const std::string &module, const std::string &setting) {
    const char *asan = getenv("ASAN_OPTIONS");
    // start() replaces a variable as a whole, so the options already in force are carried over in
    // front. With detect_leaks=0 set, the result is
    // ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0.
    return {"LD_PRELOAD=" + module, setting,
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
}

std::vector<std::string> preloaded(const std::string &setting) {
    return preloaded(SYNC_LOG_MODULE, setting);
}

// ---- Making certificates --------------------------------------------------------

namespace {

// The device-ID marker: a hardware module name with an 18-byte serial.
const unsigned char kMarker[37] = {0x30, 0x23, 0x06, 0x0d, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82,
                                   0xf0, 0x6d, 0xa6, 0xf1, 0x25, 0x08, 0x01, 0x04, 0x12, 1,
                                   2,    3,    4,    5,    6,    7,    8,    9,    10,   11,
                                   12,   13,   14,   15,   16,   17,   18};

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, FnDeleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FnDeleter<GENERAL_NAMES_free>>;

ExtensionPtr make_ext(X509 *cert, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject. There is no configuration to look things
    // up in, so value has to spell out the whole extension.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    EXPECT_TRUE(ext) << value;
    return ext;
}

void add_ext(X509 *cert, int nid, const std::string &value) {
    // An empty recipe field means no such extension, not an empty one.
    if (value.empty()) {
        return;
    }
    ExtensionPtr ext = make_ext(cert, nid, value);
    ASSERT_TRUE(ext);
    // X509_add_ext() stores a copy, so ext still frees its own. The position -1 appends.
    ASSERT_EQ(X509_add_ext(cert, ext.get(), -1), 1);
}

// The recipe's alt names, then the marker (after a DNS name of its own when
// there are no others).
void add_alt_names(X509 *cert, const CertRecipe &recipe) {
    // With nothing to name, the extension is left out altogether.
    if (recipe.alt_names.empty() && !recipe.marker) {
        return;
    }
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!recipe.alt_names.empty()) {
        ExtensionPtr ext = make_ext(cert, NID_subject_alt_name, recipe.alt_names);
        ASSERT_TRUE(ext);
        // OpenSSL parses the configuration text into an extension, which is decoded back into a
        // list so that the marker can be pushed behind the names. The reset frees the empty list
        // made above.
        names.reset(static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(ext.get())));
        ASSERT_TRUE(names);
    }
    if (recipe.marker) {
        if (recipe.alt_names.empty()) {
            GENERAL_NAME *dns = GENERAL_NAME_new();
            ASN1_IA5STRING *host = ASN1_IA5STRING_new();
            ASN1_STRING_set(host, "device.example.net", -1);
            // Ownership moves step by step: host into dns here, then dns into names, which frees
            // everything at the end. Neither may be freed separately.
            GENERAL_NAME_set0_value(dns, GEN_DNS, host);
            sk_GENERAL_NAME_push(names.get(), dns);
        }
        ASN1_STRING *sequence = ASN1_STRING_new();
        // OpenSSL writes a value of type V_ASN1_SEQUENCE just as it stands, so kMarker has to be
        // the complete encoding, tag and length included.
        ASN1_STRING_set(sequence, kMarker, sizeof kMarker);
        ASN1_TYPE *value = ASN1_TYPE_new();
        ASN1_TYPE_set(value, V_ASN1_SEQUENCE, sequence);
        GENERAL_NAME *other = GENERAL_NAME_new();
        // The 1 makes OBJ_txt2obj() accept the dotted number only, not a name. The new object and
        // value pass to other.
        GENERAL_NAME_set0_othername(other, OBJ_txt2obj("1.3.6.1.5.5.7.8.4", 1), value);
        sk_GENERAL_NAME_push(names.get(), other);
    }
    // The list is encoded into the certificate, so names is still freed here. X509V3_ADD_DEFAULT
    // fails if the extension is already there.
    ASSERT_EQ(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT), 1);
}

// Entries are set as UTF8String directly, so that OpenSSL's own length
// limits do not apply and over-long fields can be made.
void set_name(X509_NAME *name, const std::string &o, const std::string &cn) {
    for (const auto &[field, value] :
         {std::pair<const char *, std::string>{"C", "DE"}, {"O", o}, {"CN", cn}}) {
        // The first -1 takes the length up to the terminating zero, so a zero byte inside value
        // would cut it short. The second appends, which keeps the order C, O, CN; the 0 starts a
        // new name component for each.
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char *>(value.c_str()),
                                             -1, -1, 0),
                  1)
            << field;
    }
}

}  // namespace

// Fills in the bare certificate from new_cert() and signs it last, because the signature covers
// the dates, names and extensions. A failing step is recorded as a test failure, but mostly the
// work goes on, so the caller may get a certificate with an empty pem.
Made make_cert(const CertRecipe &recipe, const Made *issuer) {
    NewCert made = new_cert(recipe.serial, recipe.rsa);
    X509 *x = made.cert.get();
    if (x == nullptr) {
        ADD_FAILURE() << "cannot make a certificate";
        return Made{};
    }
    // These replace the one-hour validity that new_cert() has set.
    ASN1_TIME_set_string(X509_getm_notBefore(x), recipe.not_before.c_str());
    ASN1_TIME_set_string(X509_getm_notAfter(x), recipe.not_after.c_str());
    set_name(X509_get_subject_name(x), recipe.o, recipe.cn);
    if (issuer != nullptr) {
        // Copying the issuer's subject makes the two names match exactly, which finding the issuer
        // by name depends on.
        X509_set_issuer_name(x, X509_get_subject_name(issuer->cert.get()));
    } else {
        // The same organisation is used for both names, so they are equal just when issuer_cn
        // equals cn.
        set_name(X509_get_issuer_name(x), recipe.o, recipe.issuer_cn);
    }
    add_ext(x, NID_basic_constraints, recipe.basic_constraints);
    add_ext(x, NID_key_usage, recipe.key_usage);
    add_ext(x, NID_ext_key_usage, recipe.ext_key_usage);
    add_alt_names(x, recipe);
    if (recipe.key_ids) {
        X509V3_CTX ctx;
        // The authority key identifier is copied from the issuer's subject key identifier. With
        // keyid:always OpenSSL fails if there is none, so the issuer must have been made with
        // key_ids as well.
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
        for (const auto &[nid, value] :
             {std::pair<int, const char *>{NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}}) {
            // Without an issuer certificate there is no other key to point to.
            if (nid == NID_authority_key_identifier && issuer == nullptr) {
                continue;
            }
            std::unique_ptr<X509_EXTENSION, FnDeleter<X509_EXTENSION_free>> ext(
                X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
            EXPECT_TRUE(ext && X509_add_ext(x, ext.get(), -1) == 1) << value;
        }
    }
    // With no issuer the certificate's own new key signs, even where issuer_cn names somebody
    // else.
    std::string pem = sign_to_pem(x, issuer != nullptr ? issuer->key.get() : made.key.get());
    EXPECT_NE(pem, "") << "cannot sign a certificate";
    return Made{std::move(made.key), std::move(made.cert), std::move(pem)};
}

std::string write_pem(const std::string &name, const std::string &pem) {
    const std::string path = kInputs + "/" + name + ".pem";
    certtest::write_file(path, pem);
    return path;
}

// A certificate file made from recipe, ready for install.
std::string cert_file(const std::string &name, const CertRecipe &recipe) {
    // Only the PEM text is kept. The key is dropped here, so a CA that has to sign something later
    // needs make_cert() and write_pem() instead.
    return write_pem(name, make_cert(recipe).pem);
}

CertRecipe with_serial(long serial, const std::string &cn) {
    CertRecipe recipe;
    recipe.serial = serial;
    recipe.cn = cn;
    return recipe;
}

CertRecipe ca_recipe(const std::string &cn, long serial) {
    CertRecipe r;
    r.cn = cn;
    // Equal names, together with the signature by its own key, make the certificate self-signed.
    r.issuer_cn = cn;
    r.serial = serial;
    r.not_before = "20000101000000Z";
    r.basic_constraints = "critical,CA:TRUE";
    r.key_usage = "critical,keyCertSign,cRLSign";
    // This clears the recipe's default of clientAuth, so that add_ext() adds no extended key
    // usage.
    r.ext_key_usage = "";
    return r;
}

CertRecipe leaf_recipe(long serial, const std::string &cn) {
    CertRecipe r = with_serial(serial, cn);
    // The dates follow the clock, unlike the recipe's fixed defaults, so a leaf is valid whenever
    // the tests run.
    r.not_before = time_in_days(-1);
    r.not_after = time_in_days(30);
    r.key_usage = "critical,digitalSignature";
    r.ext_key_usage = "serverAuth";
    return r;
}

std::string make_crl(const Made &ca, const std::vector<long> &revoked, long number, long next_days,
                     long age) {
    using CrlPtr = std::unique_ptr<X509_CRL, FnDeleter<X509_CRL_free>>;
    using TimePtr = std::unique_ptr<ASN1_TIME, FnDeleter<ASN1_TIME_free>>;
    CrlPtr crl(X509_CRL_new());
    // A positive age lies in the past: 60 puts the last update a minute ago. The next update is
    // counted from the present, not from the last one, so next_days of -1 gives a CRL that ran out
    // a day ago.
    const TimePtr now(X509_gmtime_adj(nullptr, -age));
    const TimePtr next(X509_gmtime_adj(nullptr, next_days * 24 * 3600));
    // Version numbers count from zero here too: 1 is a version 2 CRL, the one that may carry the
    // extensions added below.
    EXPECT_EQ(X509_CRL_set_version(crl.get(), 1), 1);
    EXPECT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())), 1);
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const long serial : revoked) {
        X509_REVOKED *entry = X509_REVOKED_new();
        // Inside the loop this name hides the parameter number, which is the CRL's own number.
        ASN1_INTEGER *number = ASN1_INTEGER_new();
        ASN1_INTEGER_set(number, serial);
        // The serial and the date are copied into the entry, so number is freed below. The entry
        // itself is handed over to the CRL and must not be freed.
        X509_REVOKED_set_serialNumber(entry, number);
        X509_REVOKED_set_revocationDate(entry, now.get());
        ASN1_INTEGER_free(number);
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    if (number != 0) {
        ASN1_INTEGER *value = ASN1_INTEGER_new();
        ASN1_INTEGER_set(value, number);
        EXPECT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, value, 0, 0), 1);
        ASN1_INTEGER_free(value);
    }
    // A CA made without key_ids has no such identifier, and its CRL then names no key.
    if (const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(ca.cert.get())) {
        std::unique_ptr<AUTHORITY_KEYID, FnDeleter<AUTHORITY_KEYID_free>> akid(
            AUTHORITY_KEYID_new());
        // akid frees its members, while skid still belongs to the CA certificate, so it needs a
        // copy.
        akid->keyid = ASN1_OCTET_STRING_dup(skid);
        EXPECT_EQ(X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, akid.get(), 0, 0),
                  1);
    }
    // Sorting puts the entries in order of serial number. It has to come before signing, since the
    // signature covers their order.
    X509_CRL_sort(crl.get());
    EXPECT_GT(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, FnDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_X509_CRL(bio.get(), crl.get()), 1);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void write_crl_file(const std::string &contents) {
    const std::string path = kCrlDir + "/crl.pem";
    write_file(path, contents);
    // The record is one line as sha256sum prints it: the digest, two spaces, the path and a
    // newline.
    write_file(path + ".sha256", sha256_hex(contents) + "  " + path + "\n");
}

std::string time_in_days(long days) {
    // Days are plain spans of 86400 seconds in UTC, and a negative number goes back. Thirty days
    // after midnight on 1 January 2024 gives 20240131000000Z.
    const std::time_t at = std::time(nullptr) + days * 24 * 60 * 60;
    struct tm tm {};
    gmtime_r(&at, &tm);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y%m%d%H%M%SZ", &tm);
    return buffer;
}

// ---- Looking at the store -------------------------------------------------------

// The stored record of id, key by key, read through the library.
std::map<std::string, std::string> stored_record(const std::string &id) {
    std::vector<GPtrArray *> arrays;
    // The call takes 26 arrays. The 25 keys come back in the last ones, so kKeys[0] is read from
    // a[1] and kKeys[24] from a[25]; a[0] is not looked at. If the call fails, the map stays
    // empty.
    for (int i = 0; i < 26; ++i) {
        arrays.push_back(g_ptr_array_new_with_free_func(g_free));
    }
    GPtrArray **a = arrays.data();
    std::map<std::string, std::string> record;
    if (cert_util_get_properties(id.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                 a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17],
                                 a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25]) == 0) {
        for (int k = 0; k < 25; ++k) {
            // Every key of a record must have exactly one value; any other count is a test failure
            // and the key is left out.
            if (a[k + 1]->len != 1) {
                ADD_FAILURE() << kKeys[k] << ": " << a[k + 1]->len << " values";
                continue;
            }
            record[kKeys[k]] = static_cast<const char *>(g_ptr_array_index(a[k + 1], 0));
        }
    }
    // The library keeps its last error, so it is cleared lest a later check in the same test sees
    // it.
    cert_util_clear_error();
    for (GPtrArray *array : arrays) {
        // This frees the strings too, through g_free; the map holds its own copies.
        g_ptr_array_unref(array);
    }
    return record;
}

std::string registered(const std::string &id) {
    char *file = cert_util_get_file_from_id(id.c_str());
    std::string out = file != nullptr ? file : "";
    g_free(file);
    cert_util_clear_error();
    return out;
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat() looks at a link itself, so a dangling one counts as there. Any error counts as
    // absent.
    return lstat(path.c_str(), &st) == 0;
}

std::string sha256_hex(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives "af".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

// Takes key away from the stored record of id, as another program might.
void drop_key(const std::string &id, const std::string &key) {
    std::string properties = certtest::read_file(kProperties).value();
    const std::string::size_type group = properties.find("[" + id + "]");
    ASSERT_NE(group, std::string::npos);
    // The newline in front and the equals sign behind match a whole key at the start of a line,
    // not the tail of a longer one.
    const std::string::size_type line = properties.find("\n" + key + "=", group);
    ASSERT_NE(line, std::string::npos);
    // The newline before the line stays and the one after it goes. With line at 10 and "ab=1"
    // behind it, the next newline is at 15, so five characters from 11 on are erased.
    properties.erase(line + 1, properties.find('\n', line + 1) - line);
    certtest::write_file(kProperties, properties);
}

namespace {

void walk(const std::string &dir, std::vector<std::string> *out) {
    for (const std::string &name : certtest::list_dir(dir)) {
        const std::string path = dir + "/" + name;
        out->push_back(path);
        struct stat st {};
        // A link to a folder is listed but not entered, so the walk cannot leave dir or run in
        // circles.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walk(path, out);
        }
    }
}

}  // namespace

void describe(const std::string &path, std::map<std::string, std::string> *out) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    // The mode is written in decimal with its file type bits: a regular file of mode 0644 shows as
    // 33188. A change of type therefore shows as well as one of permissions.
    std::string line = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        // readlink() adds no terminating zero, so the length has to be given.
        line += "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        line += read_file(path).value_or("(unreadable)");
    }
    (*out)[path] = line;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : list_dir(path)) {
            describe(path + "/" + name, out);
        }
    }
}

namespace {

void keep_entry(const std::string &path, StoreCopy *out) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    // The mode keeps its file type bits, by which put_back_tree() chooses what to make.
    StoreEntry entry{path, st.st_mode, st.st_uid, st.st_gid, ""};
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        entry.data.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        entry.data = read_file(path).value_or("");
    }
    // A folder is added before what it holds; put_back_tree() needs this order to make the entries
    // again.
    out->push_back(std::move(entry));
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : list_dir(path)) {
            keep_entry(path + "/" + name, out);
        }
    }
}

}  // namespace

StoreCopy keep_store() { return keep_tree(kCertRoot); }

void put_back_store(const StoreCopy &copy) { put_back_tree(kCertRoot, copy); }

StoreCopy keep_tree(const std::string &top) {
    StoreCopy copy;
    keep_entry(top, &copy);
    return copy;
}

void put_back_tree(const std::string &top, const StoreCopy &copy) {
    if (top == kCertRoot) {
        certtest::wipe_store();
    } else {
        ASSERT_TRUE(certutil_private_etc::remove_tree(top.c_str())) << top;
    }
    // A folder comes before what it holds; its mode is set once it is
    // filled, in case it is one that its owner may not write.
    for (const StoreEntry &e : copy) {
        bool made = false;
        if (S_ISDIR(e.mode)) {
            // The folder may be there already, such as a top folder that outlasted the clearing.
            // The mode 0700 is for the time of filling only.
            made = mkdir(e.path.c_str(), 0700) == 0 || errno == EEXIST;
        } else if (S_ISLNK(e.mode)) {
            made = symlink(e.data.c_str(), e.path.c_str()) == 0;
        } else if (S_ISREG(e.mode)) {
            write_file(e.path, e.data, e.mode & 07777);
            made = true;
        }
        // Something other than a folder, link or regular file leaves made false and fails the test
        // here.
        ASSERT_TRUE(made) << "cannot make " << e.path << " again: " << strerror(errno);
        // lchown() changes a link itself and not its target.
        ASSERT_EQ(lchown(e.path.c_str(), e.uid, e.gid), 0) << e.path << ": " << strerror(errno);
    }
    // Going backwards, the contents are done before their folder, so a closed folder cannot block
    // the way to them. This follows the change of owner, which may clear the set-user-ID and
    // set-group-ID bits, and it undoes the effect of the umask.
    for (auto e = copy.rbegin(); e != copy.rend(); ++e) {
        // chmod() follows links and would change the target's mode.
        if (!S_ISLNK(e->mode)) {
            ASSERT_EQ(chmod(e->path.c_str(), e->mode & 07777), 0) << e->path;
        }
    }
}

void KeptStores::make(const std::string &key, const std::function<void()> &make) {
    if (const auto kept = kept_.find(key); kept != kept_.end()) {
        put_back_tree(top_, kept->second);
        return;
    }
    make();
    // A tree left by a failed make is not kept, so the next request for the key runs make again. A
    // fatal failure earlier in the same test has the same effect.
    if (!::testing::Test::HasFatalFailure()) {
        kept_.emplace(key, keep_tree(top_));
    }
}

void fresh_store() {
    // The store holds nothing made from a test's input files, so it may
    // outlive the test case.
    static KeptStores made;
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    const auto init = [] {
        const Result run = certstore({"init"});
        // A fatal failure here is what stops KeptStores::make() from keeping a half-made store.
        ASSERT_EQ(run.status, 0) << run;
    };
    struct stat st {};
    // Only a path that is surely absent may use the kept copy: putting that back would first wipe
    // what a test has planted there.
    if (lstat(kCertRoot.c_str(), &st) == 0 || errno != ENOENT) {
        init();
        return;
    }
    // The umask is part of the key, in decimal (022 gives "18"), so that a store made under one
    // umask is not put back under another.
    made.make(std::to_string(mask), init);
}

Snapshot snapshot() {
    Snapshot s;
    walk("/etc/certs", &s.tree);
    s.etc = certutil_private_etc::changed_entries();
    // The tests' own input folder comes with the first certificate written.
    s.etc.erase(std::remove(s.etc.begin(), s.etc.end(), kInputs.substr(5)), s.etc.end());
    s.registry = certtest::read_file(kRegistry);
    s.properties = certtest::read_file(kProperties);
    return s;
}

std::ostream &operator<<(std::ostream &os, const Snapshot &s) {
    for (const std::string &path : s.tree) {
        os << path << "\n";
    }
    os << "changed in /etc:";
    for (const std::string &name : s.etc) {
        os << " " << name;
    }
    return os << "\nregistry:\n"
              << s.registry.value_or("(none)") << "properties:\n"
              << s.properties.value_or("(none)");
}

std::string printable_id(const std::string &id) {
    // Control characters and bytes beyond ASCII become backslash escapes, so an id with a newline
    // stays on one line.
    gchar *escaped = g_strescape(id.c_str(), nullptr);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    // The text "a\n\nb\n" splits into a, an empty part, b and another empty part; only a and b are
    // kept.
    GStrv parts = g_strsplit(text.c_str(), "\n", -1);
    for (GStrv p = parts; *p != nullptr; ++p) {
        if (**p != '\0') {
            out.emplace_back(*p);
        }
    }
    g_strfreev(parts);
    return out;
}

Parser parse_json(const std::string &text) {
    Parser parser(json_parser_new());
    GError *error = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.c_str(), -1, &error)) {
        // The failure is not fatal, so the caller still gets a parser, one without the expected
        // document.
        ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
        g_error_free(error);
    }
    return parser;
}

std::string member(JsonObject *object, const char *name) {
    // The order of the tests matters: an absent member has no node to ask for its type, and null
    // is told apart before the value is read.
    if (!json_object_has_member(object, name)) {
        return "(absent)";
    }
    if (json_object_get_null_member(object, name)) {
        return "(null)";
    }
    JsonNode *node = json_object_get_member(object, name);
    if (json_node_get_value_type(node) == G_TYPE_BOOLEAN) {
        return json_node_get_boolean(node) ? "true" : "false";
    }
    // A number has no string form here, so a member of 5 gives "(not a string)".
    return json_node_get_string(node) != nullptr ? json_node_get_string(node) : "(not a string)";
}

}  // namespace certtest
