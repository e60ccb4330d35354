// SPDX-License-Identifier: MIT
// The CA folder, end to end: the names that install --ca, replace, remove
// and rehash keep, what check finds in it and --repair mends, and real
// OpenSSL clients (verify, a TLS handshake on loopback) that use it as
// their -CApath.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

using namespace certtest;

const std::string kCaDir = "/etc/certs/mgmt/ca";

std::string subject_hash(const Made &made) {
    char text[16];
    snprintf(text, sizeof text, "%08lx",
             X509_NAME_hash_ex(X509_get_subject_name(made.cert.get()), nullptr, nullptr, nullptr));
    return text;
}

// The CA folder: name -> link text ("(file)" for what is not a link).
std::map<std::string, std::string> ca_names() {
    std::map<std::string, std::string> names;
    for (const std::string &name : list_dir(kCaDir)) {
        char buffer[4096];
        const ssize_t n = readlink((kCaDir + "/" + name).c_str(), buffer, sizeof buffer);
        names[name] = n >= 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(file)";
    }
    return names;
}

struct Ran {
    bool ok = false;
    std::string output;
};

// Runs an OpenSSL command line; its stdout and stderr together.
Ran openssl(const std::vector<std::string> &args) {
    std::vector<const char *> argv = {"openssl"};
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    gint status = -1;
    gchar *out = nullptr;
    gchar *err = nullptr;
    Ran ran;
    if (g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                     nullptr, nullptr, &out, &err, &status, nullptr)) {
        ran.ok = g_spawn_check_wait_status(status, nullptr);
        ran.output = std::string(out) + err;
    }
    g_free(out);
    g_free(err);
    return ran;
}

Ran verify(const std::string &leaf) { return openssl({"verify", "-CApath", kCaDir, leaf}); }

class CaFolder : public Certstore {
protected:
    void SetUp() override {
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        // Two CAs of one subject (one hash), one of another.
        root_ = make_cert(ca_recipe("Example Root CA", 1));
        twin_ = make_cert(ca_recipe("Example Root CA", 2));
        other_ = make_cert(ca_recipe("Other CA", 3));
        leaf_ = make_cert(leaf_recipe(0x2001, "web.example.net"), &root_);
        twin_leaf_ = make_cert(leaf_recipe(0x2002, "twin.example.net"), &twin_);
        leaf_file_ = write_pem("leaf", leaf_.pem);
        twin_leaf_file_ = write_pem("twin-leaf", twin_leaf_.pem);
    }

    Made root_, twin_, other_, leaf_, twin_leaf_;
    std::string leaf_file_, twin_leaf_file_;
};

TEST_F(CaFolder, CasGetNumberedNamesThatOpenSslFindsWithoutGapsOrDanglingNames) {
    const std::string h = subject_hash(root_);
    const std::string g = subject_hash(other_);
    EXPECT_FALSE(verify(leaf_file_).ok);
    install("a-root", write_pem("root", root_.pem), true);
    install("b-twin", write_pem("twin", twin_.pem), true);
    install("other", write_pem("other", other_.pem), true);
    install("web", cert_file("web", with_serial(0x78, "web")));  // no CA: no name
    EXPECT_THAT(ca_names(), ElementsAre(Pair(h + ".0", "../store/a-root.pem"),
                                        Pair(h + ".1", "../store/b-twin.pem"),
                                        Pair(g + ".0", "../store/other.pem")));
    // OpenSSL tries ".0" first; the twin, of the same subject, is not
    // told apart from it by a certificate without key identifiers.
    EXPECT_TRUE(verify(leaf_file_).ok) << verify(leaf_file_).output;

    // The CA at ".0" goes: its twin takes ".0", nothing is left at ".1".
    ASSERT_EQ(certstore({"remove", "a-root"}).status, 0);
    EXPECT_THAT(ca_names(), ElementsAre(Pair(h + ".0", "../store/b-twin.pem"),
                                        Pair(g + ".0", "../store/other.pem")));
    const Ran refused = verify(leaf_file_);
    EXPECT_FALSE(refused.ok) << refused.output;
    EXPECT_TRUE(verify(twin_leaf_file_).ok) << verify(twin_leaf_file_).output;

    // A CA renewed under a new subject takes the new hash's name; a CA
    // made a cert by replace loses its name.
    ASSERT_EQ(
        certstore({"replace", "other", write_pem("root2", root_.pem), "--allow-subject-change"})
            .status,
        0);
    EXPECT_THAT(ca_names(), ElementsAre(Pair(h + ".0", "../store/b-twin.pem"),
                                        Pair(h + ".1", "../store/other.pem")));
    ASSERT_EQ(certstore({"replace", "b-twin", write_pem("twin2", other_.pem), "--cert",
                         "--allow-subject-change"})
                  .status,
              0);
    EXPECT_THAT(ca_names(), ElementsAre(Pair(h + ".0", "../store/other.pem")));
    const Result check = certstore({"check"});
    EXPECT_EQ(check.status, 0) << check;
}

// install --ca takes what OpenSSL takes as an issuer (X509_check_ca) and
// nothing else, changing nothing when it refuses; OpenSSL's own verify of
// a certificate that each one signed is the judge.
TEST_F(CaFolder, InstallAsCaTakesWhatOpenSslTakesAsAnIssuer) {
    const auto with = [](const char *bc, const char *ku) {
        CertRecipe r = ca_recipe("Candidate CA", 7);
        r.basic_constraints = bc;
        r.key_usage = ku;
        return r;
    };
    const struct {
        const char *name;
        CertRecipe recipe;
        bool version1;
        const char *why;  // nullptr: taken
    } cases[] = {
        {"CA:TRUE and Certificate Sign", with("critical,CA:TRUE", "critical,keyCertSign"), false,
         nullptr},
        {"no basicConstraints, Certificate Sign", with("", "critical,keyCertSign"), false, nullptr},
        {"a self-signed version 1 root", with("", ""), true, nullptr},
        {"CA:TRUE without Certificate Sign", with("critical,CA:TRUE", "digitalSignature"), false,
         "its keyUsage lacks Certificate Sign"},
        {"CA:FALSE", with("critical,CA:FALSE", "critical,keyCertSign"), false,
         "its basicConstraints say CA:FALSE"},
        {"no extension at all", with("", ""), false,
         "it has no basicConstraints CA:TRUE and is not a self-signed version 1 root"},
        {"version 1, not self-signed",
         [&] {
             CertRecipe r = with("", "");
             r.issuer_cn = "Another CA";
             return r;
         }(),
         true, "it has no basicConstraints CA:TRUE and is not a self-signed version 1 root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Made ca = make_cert(c.recipe);
        if (c.version1) {
            ASSERT_EQ(X509_set_version(ca.cert.get(), 0), 1);
            ca.pem = sign_to_pem(ca.cert.get(), ca.key.get());
        }
        const std::string ca_file = write_pem("candidate", ca.pem);
        const Made leaf = make_cert(leaf_recipe(0x3001, "leaf.example.net"), &ca);
        const Ran judged =
            openssl({"verify", "-CAfile", ca_file, write_pem("candidate-leaf", leaf.pem)});
        EXPECT_EQ(judged.ok, c.why == nullptr) << judged.output;

        const Snapshot before = snapshot();
        const Result run = certstore({"install", "candidate", ca_file, "--ca"});
        if (c.why == nullptr) {
            EXPECT_EQ(run.status, 0) << run;
            EXPECT_EQ(run.err, "");
            ASSERT_EQ(certstore({"remove", "candidate"}).status, 0);
            continue;
        }
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.err, std::string("certstore: install 'candidate': OpenSSL does not take the "
                                       "certificate as an issuer (") +
                               c.why +
                               "), so it cannot be of type \"ca\"; install it without --ca\n");
        EXPECT_EQ(snapshot(), before);
    }
}

// What check finds in a folder that another program changed, and how
// rehash and check --repair mend it, leaving alone what is not the tool's.
TEST_F(CaFolder, CheckFindsDamageThatRehashAndRepairMendAndForeignEntriesStay) {
    const std::string h = subject_hash(root_);
    install("a-root", write_pem("root", root_.pem), true);
    install("b-twin", write_pem("twin", twin_.pem), true);
    install("web", cert_file("web", with_serial(0x77, "web.example.net")));
    const std::map<std::string, std::string> sound = ca_names();
    // The finding names the CA whose name it is, where there is one.
    const struct {
        const char *name;
        std::function<void()> damage;
        const char *kind;
        const char *about;
    } cases[] = {
        {"a name removed", [&] { unlink((kCaDir + "/" + h + ".1").c_str()); }, "ca-name-missing",
         "'b-twin'"},
        {"a name pointing at a leaf",
         [&] {
             unlink((kCaDir + "/" + h + ".1").c_str());
             ASSERT_EQ(symlink("../store/web.pem", (kCaDir + "/" + h + ".1").c_str()), 0);
         },
         "ca-name-stale", "'b-twin'"},
        {"a name of a removed file",
         [&] { ASSERT_EQ(symlink("../store/gone.pem", (kCaDir + "/" + h + ".2").c_str()), 0); },
         "ca-name-dangling", "(no id)"},
    };
    for (const char *mend : {"rehash", "repair"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", mended by " + mend);
            c.damage();
            const Result found = certstore({"check"});
            EXPECT_EQ(found.status, 3) << found;
            EXPECT_THAT(found.out, HasSubstr(std::string(c.kind) + ": " + c.about)) << found;
            EXPECT_THAT(found.out, HasSubstr("certstore rehash")) << found;
            const Result mended = std::string(mend) == "rehash" ? certstore({"rehash"})
                                                                : certstore({"check", "--repair"});
            EXPECT_EQ(mended.status, 0) << mended;
            EXPECT_EQ(ca_names(), sound);
        }
    }

    // Another's entries: a file, a link elsewhere, a name that takes ".2".
    write_file(kCaDir + "/local.pem", root_.pem);
    ASSERT_EQ(symlink("/usr/share/ca.pem", (kCaDir + "/" + h + ".2").c_str()), 0);
    std::map<std::string, std::string> with_foreign = sound;
    with_foreign["local.pem"] = "(file)";
    with_foreign[h + ".2"] = "/usr/share/ca.pem";
    const Result found = certstore({"check"});
    EXPECT_EQ(found.status, 2) << found;
    // OpenSSL's lookup reads only hashed names.
    EXPECT_THAT(found.out, HasSubstr("ca-name-foreign: (no id), file '" + kCaDir + "/" + h +
                                     ".2': certstore did not make it; OpenSSL clients trust it "
                                     "all the same;"))
        << found;
    EXPECT_THAT(found.out, HasSubstr("ca-name-foreign: (no id), file '" + kCaDir +
                                     "/local.pem': certstore did not make it; OpenSSL clients do "
                                     "not look up a name of this form;"))
        << found;
    for (int run = 0; run < 2; ++run) {
        const Result rehash = certstore({"rehash"});
        EXPECT_EQ(rehash.status, 0) << rehash;
        EXPECT_EQ(rehash.out,
                  "rehashed " + kCaDir + ": 2 names of CAs, 0 made, replaced or removed\n");
        EXPECT_THAT(rehash.err, HasSubstr("left alone '" + kCaDir + "/local.pem'"));
        EXPECT_EQ(ca_names(), with_foreign);
    }
    // A third CA of the hash skips the number that is another's.
    install("c-third", write_pem("third", make_cert(ca_recipe("Example Root CA", 5)).pem), true);
    EXPECT_EQ(ca_names()[h + ".3"], "../store/c-third.pem");
}

// The CRL file has its "<issuer hash>.r0" name, so that a client that
// checks CRLs through the CA folder finds it.
TEST_F(CaFolder, ClientsCheckingCrlsFindTheCrlFile) {
    install("root", write_pem("root", root_.pem), true);
    const std::string revoked =
        write_pem("revoked", make_cert(leaf_recipe(0x2003, "gone"), &root_).pem);
    write_file(kCrlDir + "/crl.pem", make_crl(root_, {0x2003}));
    const Result found = certstore({"check"});
    EXPECT_THAT(found.out, HasSubstr("ca-name-missing")) << found;
    ASSERT_EQ(certstore({"rehash"}).status, 0);
    EXPECT_EQ(ca_names()[subject_hash(root_) + ".r0"], "../crl/crl.pem");
    const Ran good = openssl({"verify", "-CApath", kCaDir, "-crl_check", leaf_file_});
    EXPECT_TRUE(good.ok) << good.output;
    const Ran bad = openssl({"verify", "-CApath", kCaDir, "-crl_check", revoked});
    EXPECT_FALSE(bad.ok) << bad.output;
    EXPECT_THAT(bad.output, HasSubstr("certificate revoked"));
    // A CRL file that cannot be read leaves its name pointing at no CRL,
    // not at "no CA".
    write_file(kCrlDir + "/crl.pem", "garbage\n");
    const Result unread = certstore({"check"});
    EXPECT_THAT(unread.out,
                HasSubstr("ca-name-stale: (no id), file '" + kCaDir + "/" + subject_hash(root_) +
                          ".r0': it points at '../crl/crl.pem', which holds no CRL of this "
                          "issuer hash that certstore can read; mend: certstore rehash\n"))
        << unread;
    // Without the CRL file, its name goes.
    ASSERT_EQ(unlink((kCrlDir + "/crl.pem").c_str()), 0);
    ASSERT_EQ(certstore({"rehash"}).status, 0);
    EXPECT_EQ(ca_names().count(subject_hash(root_) + ".r0"), 0u);
}

std::string der_of(const std::string &crl_pem) {
    std::unique_ptr<BIO, FnDeleter<BIO_free>> bio(
        BIO_new_mem_buf(crl_pem.data(), static_cast<int>(crl_pem.size())));
    std::unique_ptr<X509_CRL, FnDeleter<X509_CRL_free>> crl(
        PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    unsigned char *der = nullptr;
    const int length = i2d_X509_CRL(crl.get(), &der);
    std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

TEST_F(CaFolder, CrlInstallTakesOnlyNewerCrlsOfTheStoresCasAndRemoveTakesThemAway) {
    install("root", write_pem("root", root_.pem), true);
    const std::string crl_file = kCrlDir + "/crl.pem";
    const std::string r0 = subject_hash(root_) + ".r0";
    const std::string revoked =
        write_pem("revoked", make_cert(leaf_recipe(0x2003, "gone"), &root_).pem);
    const std::string first = make_crl(root_, {0x2003}, 1);
    const std::string stranger = make_crl(make_cert(ca_recipe("Stranger CA", 9)), {}, 1);
    write_file(kInputs + "/first.der", der_of(first));
    write_file(kInputs + "/stranger.pem", stranger);
    write_file(kInputs + "/same-number.pem", make_crl(root_, {}, 1));
    write_file(kInputs + "/second.pem", make_crl(root_, {0x2003, 0x2004}, 2));
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;
        bool changes;
    } steps[] = {
        {"a CRL that no store CA signed",
         {"crl", "install", kInputs + "/stranger.pem"},
         1,
         "no CA of the store signed this CRL (issuer CN=Stranger CA",
         false},
        {"the first CRL, DER",
         {"crl", "install", kInputs + "/first.der"},
         0,
         "installed the CRL of 'root'",
         true},
        {"the same again",
         {"crl", "install", kInputs + "/first.der"},
         0,
         "installed already",
         false},
        {"no greater number",
         {"crl", "install", kInputs + "/same-number.pem"},
         1,
         "is not newer than the installed one",
         false},
        {"a newer one",
         {"crl", "install", kInputs + "/second.pem"},
         0,
         "installed the CRL of 'root'",
         true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const std::optional<std::string> before = read_file(crl_file);
        const Result run = certstore(step.args);
        EXPECT_EQ(run.status, step.status) << run;
        EXPECT_THAT(run.out + run.err, HasSubstr(step.says)) << run;
        EXPECT_EQ(read_file(crl_file) != before, step.changes);
    }
    EXPECT_EQ(read_file(crl_file), read_file(kInputs + "/second.pem"));  // one per issuer
    EXPECT_EQ(ca_names()[r0], "../crl/crl.pem");
    const Ran bad = openssl({"verify", "-CApath", kCaDir, "-crl_check", revoked});
    EXPECT_THAT(bad.output, HasSubstr("certificate revoked"));

    const Result removed = certstore({"crl", "remove", "root"});
    EXPECT_EQ(removed.status, 0) << removed;
    EXPECT_FALSE(read_file(crl_file).has_value());
    EXPECT_EQ(ca_names().count(r0), 0u);
    EXPECT_EQ(certstore({"crl", "remove", "root"}).status, 4);
    EXPECT_EQ(certstore({"crl", "remove", "nobody"}).status, 4);
}

TEST_F(CaFolder, CheckFindsRevokedCertificatesAndCrlsThatAreOutdatedOrUnverified) {
    install("root", write_pem("root", root_.pem), true);
    install("web", write_pem("web", make_cert(with_serial(0x2005, "web.example.net"), &root_).pem));
    const std::string stranger = make_crl(make_cert(ca_recipe("Stranger CA", 9)), {}, 1);
    const struct {
        const char *name;
        std::string crl_file;
        int status;
        std::vector<std::string> kinds;
    } cases[] = {
        {"a current CRL revoking nothing installed", make_crl(root_, {0x9999}, 1), 0, {}},
        {"a CRL revoking web", make_crl(root_, {0x2005}, 2), 3, {"revoked"}},
        {"an outdated CRL", make_crl(root_, {}, 3, -1), 2, {"crl-outdated"}},
        {"a CRL of no CA of the store", stranger, 3, {"crl-unverified"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_crl_file(c.crl_file);
        ASSERT_EQ(certstore({"rehash"}).status, 0);
        const Result run = certstore({"check"});
        EXPECT_EQ(run.status, c.status) << run;
        for (const std::string &kind : c.kinds) {
            EXPECT_THAT(run.out, HasSubstr(kind + ":")) << run;
        }
    }
}

// Killed after each durable step, a CRL change is settled by the next
// command to before or after: the CRL file and its names together.
TEST_F(CaFolder, AKilledCrlChangeIsSettledToBeforeOrAfter) {
    install("root", write_pem("root", root_.pem), true);
    write_file(kInputs + "/first.pem", make_crl(root_, {0x2003}, 1));
    write_file(kInputs + "/second.pem", make_crl(root_, {0x2004}, 2));
    const struct {
        const char *name;
        std::vector<std::string> prepare;
        std::vector<std::string> command;
    } cases[] = {
        {"crl install of a first CRL", {}, {"crl", "install", kInputs + "/first.pem"}},
        {"crl install of a newer CRL",
         {"crl", "install", kInputs + "/first.pem"},
         {"crl", "install", kInputs + "/second.pem"}},
        {"crl remove", {"crl", "install", kInputs + "/first.pem"}, {"crl", "remove", "root"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int steps = 0;
        for (int k = 1; k <= 20 && steps == 0; ++k) {
            SCOPED_TRACE("killed at step " + std::to_string(k));
            unlink((kCrlDir + "/crl.pem").c_str());
            unlink((kCrlDir + "/crl.pem.sha256").c_str());
            ASSERT_EQ(certstore({"rehash"}).status, 0);
            if (!c.prepare.empty()) {
                ASSERT_EQ(certstore(c.prepare).status, 0);
            }
            const std::optional<std::string> before = read_file(kCrlDir + "/crl.pem");
            const Result killed = run_tool(kCertstoreHooked, c.command,
                                           {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)});
            if (killed.status != 128 + SIGKILL) {
                EXPECT_EQ(killed.status, 0) << killed;
                steps = k - 1;
                break;
            }
            const Result next = certstore({"list"});
            EXPECT_EQ(next.status, 0) << next;
            const Result check = certstore({"check"});
            EXPECT_EQ(check.status, 0) << check;
            const std::optional<std::string> settled = read_file(kCrlDir + "/crl.pem");
            EXPECT_TRUE(settled == before || settled == read_file(kInputs + "/second.pem") ||
                        settled == read_file(kInputs + "/first.pem") || !settled);
            EXPECT_EQ(ca_names().count(subject_hash(root_) + ".r0"), settled ? 1u : 0u);
            // The record names the file as settled, or no file.
            EXPECT_EQ(read_file(kCrlDir + "/crl.pem.sha256"),
                      settled ? std::optional<std::string>(sha256_hex(*settled) + "  " + kCrlDir +
                                                           "/crl.pem\n")
                              : std::nullopt);
            EXPECT_FALSE(read_file("/etc/certs/mgmt/certstore.journal").has_value());
        }
        // journal (temporary, in place), the file (temporary, in place), its
        // record, the CA folder, journal removed
        EXPECT_GE(steps, 5);
    }
}

// ---- a TLS handshake on loopback ---------------------------------------------------

// A free port on 127.0.0.1 (bound and released; the server binds it next).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::string key_pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, FnDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// openssl s_server on 127.0.0.1 for two handshakes, with the leaf as its
// certificate; stopped when destroyed, if it has not stopped by itself.
class Server {
public:
    Server(const std::string &cert, const std::string &key, int port) {
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        const char *argv[] = {"openssl",  "s_server",   "-accept", accept.c_str(),
                              "-cert",    cert.c_str(), "-key",    key.c_str(),
                              "-naccept", "2",          nullptr};
        gint out = -1;
        // Its input stays open: at its end the server would close each
        // connection at once.
        started_ = g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                                     G_SPAWN_DO_NOT_REAP_CHILD |
                                                                     G_SPAWN_STDERR_TO_DEV_NULL),
                                            nullptr, nullptr, &pid_, &in_, &out, nullptr, nullptr);
        // Listening once it says "ACCEPT".
        std::string seen;
        char c = 0;
        while (started_ && seen.find("ACCEPT") == std::string::npos && read(out, &c, 1) == 1) {
            seen.push_back(c);
        }
        listening_ = seen.find("ACCEPT") != std::string::npos;
        out_ = out;
    }
    ~Server() {
        if (started_) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
            close(out_);
            close(in_);
        }
    }
    bool listening() const { return listening_; }

private:
    GPid pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    bool started_ = false;
    bool listening_ = false;
};

Ran handshake(int port) {
    // No input: the client closes once the handshake is done.
    return openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CApath", kCaDir,
                    "-verify_return_error", "-brief"});
}

TEST_F(CaFolder, ATlsClientTrustsAServerOfAnInstalledCaUntilItIsRemoved) {
    install("root", write_pem("root", root_.pem), true);
    const std::string key = kInputs + "/leaf.key";
    write_file(key, key_pem(leaf_.key.get()));
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(leaf_file_, key, port);
    ASSERT_TRUE(server.listening()) << "openssl s_server did not start";
    const Ran trusted = handshake(port);
    EXPECT_TRUE(trusted.ok) << trusted.output;
    EXPECT_THAT(trusted.output, HasSubstr("Verification: OK"));

    ASSERT_EQ(certstore({"remove", "root"}).status, 0);
    const Ran refused = handshake(port);
    EXPECT_FALSE(refused.ok) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("unable to get local issuer certificate"));
}

// The CA folder's names of the CRL file and of the CAs of one hash.
void remove_names_of(const std::string &hash) {
    for (const std::string &name : list_dir(kCaDir)) {
        if (name.compare(0, hash.size(), hash) == 0) {
            unlink((kCaDir + "/" + name).c_str());
        }
    }
}

void remove_crl_file() {
    unlink((kCrlDir + "/crl.pem").c_str());
    unlink((kCrlDir + "/crl.pem.sha256").c_str());
}

// verify and crl install look an issuer up by its subject's hash in the CA
// folder, and take a name there only as certstore's own link to the file
// of a CA of the store.  The file of the CA 'decoy' (and of the leaf
// 'plain') holds another CA's certificate, planted: a name of planted's
// hash that is used shows, since a leaf of planted then verifies and its
// CRL installs; a name passed over leaves them to the CAs of the records.
// verify reads no record (their types are in the properties file), so it
// takes, as OpenSSL's clients take it, a name of an id that is not of type
// "ca", which check reports; crl install, which reads the records anyway,
// passes it over.
TEST_F(CaFolder, VerifyAndCrlInstallTakeOnlyTheToolsOwnLinksAsIssuers) {
    const Made planted = make_cert(ca_recipe("Planted CA", 9));
    const std::string leaf = write_pem(
        "planted-leaf", make_cert(leaf_recipe(0x2009, "planted.example.net"), &planted).pem);
    const std::string copy = write_pem("planted", planted.pem);
    const std::string crl = kInputs + "/planted.crl";
    write_file(crl, make_crl(planted, {0x2010}));
    install("root", write_pem("root", root_.pem), true);
    install("decoy", write_pem("decoy", other_.pem), true);
    install("plain", leaf_file_);
    const std::string decoy = kStore + "/" + registered("decoy");
    const std::string plain = kStore + "/" + registered("plain");
    write_file(decoy, planted.pem);
    write_file(plain, planted.pem);
    const std::string h = subject_hash(planted);
    const std::string name = kCaDir + "/" + h + ".0";
    const auto link_to = [&](const std::string &target) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << target;
    };
    enum Used { kNo, kYes, kByVerify };
    struct Case {
        const char *name;
        std::function<void()> plant;
        Used used;
    } cases[] = {
        {"certstore's own link to the CA's file",
         [&] { link_to("../store/" + registered("decoy")); }, kYes},
        {"a regular file", [&] { write_file(name, planted.pem); }, kNo},
        {"a link to a file outside the store folder", [&] { link_to(copy); }, kNo},
        {"a relative link that leaves the store folder",
         [&] { link_to("../store/../../../certstore-test/planted.pem"); }, kNo},
        {"a link to the file of a record of type cert",
         [&] { link_to("../store/" + registered("plain")); }, kByVerify},
        {"a link to a file that no entry names",
         [&] {
             write_file(kStore + "/stray", planted.pem);
             link_to("../store/stray");
         },
         kNo},
        {"a link of another user",
         [&] {
             link_to("../store/" + registered("decoy"));
             ASSERT_EQ(lchown(name.c_str(), 1234, 1234), 0);
         },
         kNo},
        {"a link to a CA's file that others may write",
         [&] {
             link_to("../store/" + registered("decoy"));
             ASSERT_EQ(chmod(decoy.c_str(), 0666), 0);
         },
         kNo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_names_of(h);
        c.plant();
        const Result verified = certstore({"verify", "--file", leaf});
        const Result installed = certstore({"crl", "install", crl});
        if (c.used != kNo) {
            EXPECT_EQ(verified.status, 0) << verified;
            EXPECT_EQ(verified.out, "ok: " + leaf + ": chain " + leaf + " -> " +
                                        (c.used == kYes ? "decoy" : "plain") + "\n");
        } else {
            EXPECT_EQ(verified.status, 5) << verified;
            EXPECT_EQ(verified.out,
                      "invalid: " + leaf +
                          ": unable to get local issuer certificate (depth 0: " + leaf + ")\n");
        }
        if (c.used == kYes) {
            EXPECT_EQ(installed.status, 0) << installed;
        } else {
            EXPECT_EQ(installed.status, 1) << installed;
            EXPECT_THAT(installed.err, HasSubstr("no CA of the store signed this CRL"));
        }
        if (c.used == kByVerify) {
            const Result checked = certstore({"check"});
            EXPECT_THAT(checked.out, HasSubstr("'" + name + "'")) << checked;
        }
        chmod(decoy.c_str(), 0644);
        unlink((kStore + "/stray").c_str());
        remove_crl_file();
    }
    // check names what the index must not hold.
    remove_names_of(h);
    link_to("../store/" + registered("decoy"));
    ASSERT_EQ(lchown(name.c_str(), 1234, 1234), 0);
    const Result checked = certstore({"check"});
    EXPECT_THAT(checked.out, HasSubstr("ca-name-foreign: (no id), file '" + name + "'")) << checked;
}

// Where the CA folder misses a name (or is gone), verify and crl install
// answer as with the name, from the CAs of the records; check reports the
// name and rehash makes it.
TEST_F(CaFolder, VerifyAndCrlInstallAnswerAlikeWhereTheCaFolderMissesAName) {
    install("root", write_pem("root", root_.pem), true);
    install("twin", write_pem("twin", twin_.pem), true);
    const std::string crl = kInputs + "/root.crl";
    write_file(crl, make_crl(root_, {0x2003}));
    const std::string revoked =
        write_pem("revoked", make_cert(leaf_recipe(0x2003, "gone.example.net"), &root_).pem);
    const std::string h = subject_hash(root_);
    const struct {
        const char *name;
        std::function<void()> damage;
    } cases[] = {
        // The lookup ends at the first missing number: the twin's name
        // after it is not seen either.
        {"the first name of the hash removed", [&] { unlink((kCaDir + "/" + h + ".0").c_str()); }},
        {"both names removed", [&] { remove_names_of(h); }},
        {"the folder removed",
         [&] { ASSERT_TRUE(certutil_private_etc::remove_tree(kCaDir.c_str())); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(certstore({"rehash"}).status, 0);
        remove_crl_file();
        c.damage();
        EXPECT_THAT(certstore({"check"}).out, HasSubstr("ca-name-missing"));
        const Result valid = certstore({"verify", "--file", leaf_file_});
        EXPECT_EQ(valid.status, 0) << valid;
        EXPECT_EQ(valid.out, "ok: " + leaf_file_ + ": chain " + leaf_file_ + " -> root\n");
        const Result installed = certstore({"crl", "install", crl});
        EXPECT_EQ(installed.status, 0) << installed;
        EXPECT_THAT(installed.out, HasSubstr("installed the CRL of 'root'"));
        const Result run = certstore({"verify", "--file", revoked});
        EXPECT_EQ(run.status, 5) << run;
        EXPECT_EQ(run.out,
                  "invalid: " + revoked + ": certificate revoked (depth 0: " + revoked + ")\n");
    }
}

// verify ID reads the certificate of ID from its registered file.
TEST_F(CaFolder, VerifyOfAnIdReadsItsRegisteredFile) {
    install("root", write_pem("root", root_.pem), true);
    install("web", leaf_file_);
    // The record still holds the leaf of root; the file now another's.
    write_file(kStore + "/" + registered("web"),
               make_cert(leaf_recipe(0x2005, "other.example.net"), &other_).pem);
    const Result run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_EQ(run.out, "invalid: web: unable to get local issuer certificate (depth 0: web)\n");
    unlink((kStore + "/" + registered("web")).c_str());
    const Result gone = certstore({"verify", "web"});
    EXPECT_EQ(gone.status, 1) << gone;
    EXPECT_THAT(gone.err, HasSubstr("cannot open"));
}

}  // namespace
