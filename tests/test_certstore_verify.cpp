// SPDX-License-Identifier: MIT
// End-to-end tests of certstore verify and export against a small PKI made
// with OpenSSL: a root CA installed with --ca, leaves it issued, a CRL.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace certtest;

// The tests put CRLs in place by writing this file themselves, not through a certstore command, so
// they control its bytes, its signer and its mode.
const std::string kCrlFile = kCrlDir + "/crl.pem";

// A date days from now, as --at takes it.
std::string date_in_days(long days) {
    // Adds whole days of 86400 seconds to the current time, so 10 gives now plus 864000 seconds.
    // The time of day is then dropped: the result is the UTC calendar date on which that moment
    // falls.
    const std::time_t at = std::time(nullptr) + days * 24 * 60 * 60;
    struct tm tm {};
    gmtime_r(&at, &tm);
    // A date such as 2026-01-31 takes ten characters and the closing null, which fits in 16 bytes.
    // strftime leaves the buffer undefined when the text does not fit.
    char buffer[16];
    strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

std::string der_of(X509 *cert) {
    // With a null pointer here i2d_X509 allocates the buffer itself and hands it over, so it has
    // to be released with OPENSSL_free once the bytes are copied.
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    // The length is passed along because DER may contain zero bytes, at which a plain C string
    // would end.
    std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

// A store with the CA "root-ca" and its leaf "web" (serial 0x2001, for TLS
// servers, valid from yesterday for 30 days), whose file is leaf_.
class Pki : public Certstore {
protected:
    // The order matters: the input folder is emptied before the base class sets up, and the CA is
    // made before the leaf because make_cert needs it as the issuer.
    void SetUp() override {
        // The input folder holds what earlier cases left (links, FIFOs).
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        ca_ = make_cert(ca_recipe("Example Root CA"));
        // The last argument installs the certificate as a CA of the store. Without it the chains
        // in these tests would have no root to end in.
        install("root-ca", write_pem("root-ca", ca_.pem), true);
        leaf_made_ = make_cert(leaf_recipe(0x2001, "web.example.net"), &ca_);
        leaf_ = write_pem("leaf", leaf_made_.pem);
        install("web", leaf_);
    }

    // Kept for the whole test, since the cases issue more leaves and sign CRLs with it and compare
    // exported bundles with its PEM.
    Made ca_;
    Made leaf_made_;
    // The path is also the name by which verify reports the certificate when it is given with
    // --file, so expected outputs are built from it.
    std::string leaf_;
};

// One run of certstore verify: args follow the word "verify", status is the exit code and out is
// the complete standard output, not a part of it.
struct VerifyCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Runs a table of questions whose answer is known from how each certificate was made, and compares
// the whole output. A chain is printed from the leaf up to the root, and depth counts from 0 at
// the leaf.
TEST_F(Pki, VerifyAnswersAsOpenSslDecides) {
    // This CA is never installed, so a leaf it issued has no issuer that the store could find.
    const Made stranger_ca = make_cert(ca_recipe("Stranger CA"));
    const std::string stranger =
        write_pem("stranger", make_cert(leaf_recipe(0x3001, "stranger"), &stranger_ca).pem);
    const std::string self_signed = write_pem("self", make_cert(ca_recipe("Lone CA")).pem);
    // An intermediate CA that ends in a year, and a leaf it issued.
    CertRecipe middle = ca_recipe("Example Issuing CA");
    middle.serial = 0x1002;
    // The year is chosen against the dates in the table. At 60 days only a 30-day leaf has
    // expired, while at 400 days the leaf and this intermediate both have, which gives the case
    // with two errors.
    middle.not_after = time_in_days(365);
    const Made issuing = make_cert(middle, &ca_);
    install("issuing-ca", write_pem("issuing", issuing.pem), true);
    // Issued by the intermediate, not the root, so a valid chain has three certificates: this
    // file, issuing-ca and root-ca.
    const std::string deep =
        write_pem("deep", make_cert(leaf_recipe(0x4001, "deep.example.net"), &issuing).pem);
    // Status 0 means valid and 5 means checked and found invalid. Certificates from the store are
    // named by ID, those from --file by path.
    const VerifyCase cases[] = {
        {"installed", {"web"}, 0, "ok: web: chain web -> root-ca\n"},
        {"file", {"--file", leaf_}, 0, "ok: " + leaf_ + ": chain " + leaf_ + " -> root-ca\n"},
        {"the CA itself", {"root-ca"}, 0, "ok: root-ca: chain root-ca\n"},
        {"server purpose", {"web", "--purpose", "sslserver"}, 0, "ok: web: chain web -> root-ca\n"},
        {"any purpose", {"web", "--purpose=any"}, 0, "ok: web: chain web -> root-ca\n"},
        {"within its validity",
         {"web", "--at", date_in_days(10) + "T12:00:00+02:00"},
         0,
         "ok: web: chain web -> root-ca\n"},
        {"not yet valid",
         {"web", "--at", "2000-06-01"},
         5,
         "invalid: web: certificate is not yet valid (depth 0: web)\n"},
        {"expired",
         {"web", "--at", date_in_days(60)},
         5,
         "invalid: web: certificate has expired (depth 0: web)\n"},
        {"wrong purpose",
         {"web", "--purpose", "sslclient"},
         5,
         "invalid: web: unsuitable certificate purpose (depth 0: web)\n"},
        {"issuer not in the store",
         {"--file", stranger},
         5,
         "invalid: " + stranger + ": unable to get local issuer certificate (depth 0: " + stranger +
             ")\n"},
        {"through an intermediate",
         {"--file", deep},
         0,
         "ok: " + deep + ": chain " + deep + " -> issuing-ca -> root-ca\n"},
        // Every error, the certificate's own first.
        {"intermediate expired",
         {"--file", deep, "--at", date_in_days(400)},
         5,
         "invalid: " + deep + ": certificate has expired (depth 0: " + deep + ")\n  also: " + deep +
             ": certificate has expired (depth 1: issuing-ca)\n"},
        {"self-signed, not a CA of the store",
         {"--file", self_signed},
         5,
         "invalid: " + self_signed + ": self-signed certificate (depth 0: " + self_signed + ")\n"},
    };
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result run = certstore(args);
        EXPECT_EQ(run.status, c.status) << run;
        EXPECT_EQ(run.out, c.out) << run;
        // An invalid certificate is an answer, not a failure of the tool: its line goes to
        // standard output, and standard error stays empty even with status 5.
        EXPECT_EQ(run.err, "") << run;
    }
}

// Each step changes the CRL file and asks again, so the steps depend on their order. Status 5
// means the certificate failed the check, status 1 that the check could not be made.
TEST_F(Pki, VerifyAppliesTheCrlUnlessToldNot) {
    const std::string other =
        write_pem("other", make_cert(leaf_recipe(0x2002, "other.example.net"), &ca_).pem);
    // The CRL names only serial 0x2002, which is "other". The leaf "web" has 0x2001 and must stay
    // valid under the same CRL.
    write_file(kCrlFile, make_crl(ca_, {0x2002}));
    Result run = certstore({"verify", "--file", other});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_EQ(run.out, "invalid: " + other + ": certificate revoked (depth 0: " + other + ")\n");
    run = certstore({"verify", "--file", other, "--no-crl"});
    EXPECT_EQ(run.status, 0) << run;
    // A certificate the CRL does not name stays valid.
    run = certstore({"verify", "web", "--json"});
    EXPECT_EQ(run.status, 0) << run;
    Parser parsed = parse_json(run.out);
    JsonObject *object = json_node_get_object(json_parser_get_root(parsed.get()));
    EXPECT_EQ(member(object, "crl_checked"), "true");
    // With CRLs at hand, one of the issuer must be among them.
    const Made other_ca = make_cert(ca_recipe("Other CA"));
    // This CA has to be in the store so that its CRL is accepted as signed by a known CA. What
    // then fails is that root-ca, the issuer of "web", has no CRL there.
    install("other-ca", write_pem("other-ca", other_ca.pem), true);
    write_file(kCrlFile, make_crl(other_ca, {}));
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_EQ(run.out, "invalid: web: unable to get certificate CRL (depth 0: web)\n");
    // A CRL that no CA of the store signed is no CRL to apply.
    write_file(kCrlFile, make_crl(make_cert(ca_recipe("Stranger CA")), {}));
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err,
                HasSubstr("holds a CRL of CN=Stranger CA,O=Example Networks,C=DE that "
                          "no CA of the store signed; --no-crl verifies without the CRLs"));
    // Puts back a CRL under which "web" is valid, so that the file mode is the only thing that can
    // make the next run fail.
    write_file(kCrlFile, make_crl(ca_, {0x2002}));

    // A CRL file that another user may have written, or one that does not
    // parse, leaves the answer unknown.
    chmod(kCrlFile.c_str(), 0666);
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("may have been written by another user"));
    EXPECT_EQ(run.out, "");
    // With --no-crl the same file, still writable by everyone, does not stop the verification.
    EXPECT_EQ(certstore({"verify", "web", "--no-crl"}).status, 0);
    // A good CRL comes first and a broken block follows. The broken part must be reported and not
    // taken for the end of the file, or revocations after it would be lost silently.
    write_file(kCrlFile, make_crl(ca_, {}) + "-----BEGIN X509 CRL-----\nnot base64\n");
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("holds a damaged CRL after CRL 1"));
}

// Covers three forms of the answer: a valid certificate of the store, an invalid file, and a file
// given by a relative path.
TEST_F(Pki, VerifyJsonNamesTheChainAndTheError) {
    Result run = certstore({"verify", "web", "--purpose", "sslserver", "--json"});
    ASSERT_EQ(run.status, 0) << run;
    Parser parsed = parse_json(run.out);
    // The object belongs to the tree held by the parser. When parsed is assigned a new result, the
    // object must be fetched again before it is used.
    JsonObject *object = json_node_get_object(json_parser_get_root(parsed.get()));
    EXPECT_EQ(member(object, "id"), "web");
    // A JSON null reads as the text "(null)" here. For a certificate of the store there is no
    // path, and for a file there is no id.
    EXPECT_EQ(member(object, "path"), "(null)");
    EXPECT_EQ(member(object, "file"), "(null)");
    EXPECT_EQ(member(object, "valid"), "true");
    EXPECT_EQ(member(object, "purpose"), "sslserver");
    // No CRL was written in this test, so none could be applied, although --no-crl was not given.
    EXPECT_EQ(member(object, "crl_checked"), "false");
    EXPECT_EQ(member(object, "error"), "(null)");
    JsonArray *chain = json_object_get_array_member(object, "chain");
    ASSERT_EQ(json_array_get_length(chain), 2u);
    EXPECT_EQ(member(json_array_get_object_element(chain, 1), "id"), "root-ca");
    for (const char *name : {"subject_dn", "subject"}) {  // subject: deprecated
        EXPECT_EQ(member(json_array_get_object_element(chain, 1), name),
                  "CN=Example Root CA,O=Example Networks,C=DE");
    }

    run = certstore({"verify", "--file", leaf_, "--at", "2000-06-01T00:00:00Z", "--json"});
    ASSERT_EQ(run.status, 5) << run;
    parsed = parse_json(run.out);
    object = json_node_get_object(json_parser_get_root(parsed.get()));
    EXPECT_EQ(member(object, "id"), "(null)");
    EXPECT_EQ(member(object, "path"), leaf_);
    EXPECT_EQ(member(object, "file"), leaf_);
    EXPECT_EQ(member(object, "valid"), "false");
    EXPECT_EQ(member(object, "at"), "2000-06-01T00:00:00Z");
    EXPECT_EQ(member(object, "purpose"), "(null)");
    JsonObject *error = json_object_get_object_member(object, "error");
    ASSERT_NE(error, nullptr);
    // The code is OpenSSL's own X509_V_ERR number, so a program can test it without matching the
    // text of the reason.
    EXPECT_EQ(json_object_get_int_member(error, "code"), X509_V_ERR_CERT_NOT_YET_VALID);
    EXPECT_EQ(member(error, "reason"), "certificate is not yet valid");
    EXPECT_EQ(json_object_get_int_member(error, "depth"), 0);
    EXPECT_EQ(member(error, "id"), "(null)");  // a file, not a certificate of the store
    for (const char *name : {"subject_dn", "subject"}) {
        EXPECT_EQ(member(error, name), "CN=web.example.net,O=Example Networks,C=DE");
    }

    // path is absolute, file (deprecated) as given.
    char *here = g_get_current_dir();
    // The child process inherits the working directory, so changing it here makes the relative
    // name "leaf.pem" resolve inside the input folder.
    ASSERT_EQ(chdir(kInputs.c_str()), 0);
    run = certstore({"verify", "--file", "leaf.pem", "--json"});
    // Go back before the next ASSERT: a failed one leaves the test at once, and later tests would
    // then run in the input folder.
    EXPECT_EQ(chdir(here), 0);
    g_free(here);
    ASSERT_EQ(run.status, 0) << run;
    parsed = parse_json(run.out);
    object = json_node_get_object(json_parser_get_root(parsed.get()));
    EXPECT_EQ(member(object, "path"), kInputs + "/leaf.pem");
    EXPECT_EQ(member(object, "file"), "leaf.pem");
}

// These requests get no verdict, so nothing may appear on standard output. An unknown ID has its
// own status, 4, and the others give 1.
TEST_F(Pki, VerifyRefusesWhatItCannotCheck) {
    // Opening a FIFO for reading normally blocks until a writer comes. The tool must look at the
    // file type first, or this case would hang instead of failing.
    mkfifo((kInputs + "/fifo").c_str(), 0600);
    const VerifyCase cases[] = {
        {"unknown id", {"nobody"}, 4, ""},
        {"neither id nor file", {}, 1, ""},
        {"both id and file", {"web", "--file", leaf_}, 1, ""},
        {"a FIFO", {"--file", kInputs + "/fifo"}, 1, ""},
        {"a time that is none", {"web", "--at", "tomorrow"}, 1, ""},
        {"an unknown purpose", {"web", "--purpose", "email"}, 1, ""},
    };
    // Paired with the cases by index: messages[0] belongs to "unknown id". A case added above
    // needs its message at the same place here.
    const char *messages[] = {
        "Unknown certificate reference 'nobody'",
        "name either an ID or --file FILE",
        "name either an ID or --file FILE",
        "is a FIFO, not a regular file",
        "TIME must be ISO 8601",
        "PURPOSE must be sslserver, sslclient or any",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        const Result run = certstore(args);
        EXPECT_EQ(run.status, cases[i].status) << run;
        EXPECT_EQ(run.out, "") << run;
        EXPECT_THAT(run.err, HasSubstr(messages[i])) << run;
    }
}

// Unlike verify, which refuses a CRL that no CA of the store signed, show lists it and leaves its
// issuer ID empty.
TEST_F(Pki, CrlShowTellsEachCrlAndTheCaThatSignedIt) {
    Result run = certstore({"crl", "show"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "no CRLs installed\n");
    const Made stranger = make_cert(ca_recipe("Stranger CA"));
    // Two CRLs in one file: the first has number 7 and two revoked serials, the second no number,
    // no entries and an issuer the store does not know.
    write_file(kCrlFile, make_crl(ca_, {0x2002, 0x2003}, 7) + make_crl(stranger, {}));
    run = certstore({"crl", "show", "--json"});
    ASSERT_EQ(run.status, 0) << run;
    Parser parsed = parse_json(run.out);
    JsonArray *crls = json_node_get_array(json_parser_get_root(parsed.get()));
    ASSERT_EQ(json_array_get_length(crls), 2u);
    JsonObject *first = json_array_get_object_element(crls, 0);
    for (const char *name : {"issuer_dn", "issuer"}) {  // issuer: deprecated
        EXPECT_EQ(member(first, name), "CN=Example Root CA,O=Example Networks,C=DE");
    }
    EXPECT_EQ(member(first, "issuer_id"), "root-ca");
    EXPECT_EQ(member(first, "crl_number"), "7");
    EXPECT_EQ(json_object_get_int_member(first, "revoked"), 2);
    EXPECT_EQ(member(first, "last_update").size(), 20u);  // 2026-01-31T12:00:00Z
    EXPECT_EQ(member(first, "next_update").size(), 20u);
    JsonObject *second = json_array_get_object_element(crls, 1);
    EXPECT_EQ(member(second, "issuer_id"), "(null)");
    EXPECT_EQ(member(second, "crl_number"), "(null)");
    EXPECT_EQ(json_object_get_int_member(second, "revoked"), 0);

    run = certstore({"crl", "show"});
    ASSERT_EQ(run.status, 0) << run;
    const std::vector<std::string> rows = lines(run.out);
    // Three lines: a heading and one row for each of the two CRLs.
    ASSERT_EQ(rows.size(), 3u) << run.out;
    // MatchesRegex has to match the whole row, hence the ".*" at the end. The columns are CA ID,
    // two times of 20 characters, CRL number, revoked count and issuer.
    EXPECT_THAT(rows[1], ::testing::MatchesRegex(
                             "root-ca +[-0-9T:Z]{20} +[-0-9T:Z]{20} +7 +2 +CN=Example Root CA,.*"));
    // rfind with position 0 can only match at the start, so this tests the prefix of the row.
    EXPECT_EQ(rows[2].rfind("(no CA of the store)  ", 0), 0u) << rows[2];
    EXPECT_EQ(certstore({"crl", "list"}).status, 1);
}

// ---- export -----------------------------------------------------------------------

TEST_F(Pki, ExportGivesBackTheInstalledBytes) {
    const Made der_made = make_cert(leaf_recipe(0x2003, "der.example.net"), &ca_);
    const std::string der = der_of(der_made.cert.get());
    write_file(kInputs + "/der.der", der);
    install("der", kInputs + "/der.der");

    Result run = certstore({"export", "web"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, leaf_made_.pem);
    run = certstore({"export", "der", "--der", "--output", kInputs + "/out.der"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(kInputs + "/out.der"), der);
    // PEM of a DER install, DER of a PEM install.
    run = certstore({"export", "der"});
    EXPECT_EQ(run.out, der_made.pem);
    // Under umask 077 a file created with mode 0644 would end up as 0600. The child inherits the
    // mask, so the 0644 expected below shows that the tool does not leave the mode to it.
    const mode_t old_umask = umask(077);
    run = certstore({"export", "web", "--der", "--output", kInputs + "/web.der"});
    // Restored before the next ASSERT, which could leave the test and pass the strict mask on to
    // later ones.
    umask(old_umask);
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(kInputs + "/web.der"), der_of(leaf_made_.cert.get()));
    struct stat st {};
    ASSERT_EQ(stat((kInputs + "/web.der").c_str(), &st), 0);
    // The mask 07777 removes the file type bits but keeps setuid, setgid and sticky, so those must
    // be unset too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_EQ(certstore({"export", "nobody"}).status, 4);
    EXPECT_EQ(certstore({"export"}).status, 1);
}

TEST_F(Pki, ExportOutputNeverWritesThroughALink) {
    const std::string target = kInputs + "/target";
    const std::string link = kInputs + "/link.pem";
    write_file(target, "kept\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Result run = certstore({"export", "web", "--output", link});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.err, "certstore: export 'web': '" + link +
                           "' is a symbolic link: not written through it (remove it or name "
                           "another file)\n");
    EXPECT_EQ(read_file(target), "kept\n");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. The link must still be there,
    // not replaced by a regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A regular file is replaced whole, and no temporary file stays.
    run = certstore({"export", "web", "--output", target});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(target), leaf_made_.pem);
    EXPECT_EQ(run.out, "");
    for (const std::string &name : list_dir(kInputs)) {
        // Names starting with ".certstore-" are the temporary files of the tool, and none may
        // remain after a successful export.
        EXPECT_NE(name.rfind(".certstore-", 0), 0u) << name;
    }
    run = certstore({"export", "web", "--output", kInputs});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("exists and is not a regular file"));
}

TEST_F(Pki, ExportToAFullDiskLeavesTheOldFile) {
    const std::string folder = kInputs + "/full";
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    // A file system of 16 KiB is quickly filled and keeps the shortage away from the other
    // folders. Mounting needs the matching privilege.
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    // Unmounts when the test ends in any way, also through a failed ASSERT. It is declared after
    // the mount has succeeded, so there is something to undo.
    struct Unmount {
        std::string folder;
        ~Unmount() { umount(folder.c_str()); }
    } unmount{folder};
    const std::string target = folder + "/ca.pem";
    // The old file is written before the disk is filled, since afterwards there would be no room
    // for it.
    write_file(target, "old\n");
    {
        // Fill what is left.
        const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        // Whole blocks first, for speed, until a write fails. The single bytes after that use up
        // any rest smaller than a block.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    const Result run = certstore({"export", "--ca-bundle", "--output", target});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("No space left on device"));
    EXPECT_EQ(read_file(target), "old\n");
    // Only the two files made here may be left: a temporary file begun by the failed export must
    // have been removed.
    EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"ca.pem", "filler"}));
}

TEST_F(Pki, CaBundleHoldsEveryCaByIdAndServesAsCaFile) {
    const Made second = make_cert(ca_recipe("Another CA"));
    // Installed after root-ca, yet "a-second-ca" sorts before it. A bundle in order of install
    // would therefore differ from the one expected.
    install("a-second-ca", write_pem("second", second.pem), true);
    const std::string bundle = kInputs + "/bundle.pem";
    Result run = certstore({"export", "--ca-bundle", "--output", bundle});
    ASSERT_EQ(run.status, 0) << run;
    // By id, whatever the order of install; the leaf "web" is no CA.
    EXPECT_EQ(read_file(bundle), second.pem + ca_.pem);
    run = certstore({"export", "--ca-bundle"});
    EXPECT_EQ(run.out, second.pem + ca_.pem);

    gint status = -1;
    gchar *out = nullptr;
    gchar *err = nullptr;
    // g_spawn_sync takes a list ended by a null pointer. The entries point into bundle and leaf_,
    // which must stay unchanged during the call.
    std::vector<const char *> argv = {"openssl",      "verify",      "-CAfile",
                                      bundle.c_str(), leaf_.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                             G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, nullptr));
    // The status is the raw wait status, not an exit code, so GLib has to decode it. A child ended
    // by a signal counts as failed too.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err;
    EXPECT_EQ(std::string(out), leaf_ + ": OK\n");
    g_free(out);
    g_free(err);

    // A bundle is refused as DER, and it cannot be combined with the ID of a single certificate.
    EXPECT_EQ(certstore({"export", "--ca-bundle", "--der"}).status, 1);
    EXPECT_EQ(certstore({"export", "web", "--ca-bundle"}).status, 1);
}

// The bundle takes each CA's certificate from its registered file: one that
// is gone fails the bundle, naming the CA, and nothing is written.
TEST_F(Pki, CaBundleReadsTheCasRegisteredFiles) {
    const Made second = make_cert(ca_recipe("Another CA"));
    install("a-second-ca", write_pem("second", second.pem), true);
    // registered gives a name relative to the store folder, so the folder is put in front to reach
    // the file itself.
    const std::string file = kStore + "/" + registered("a-second-ca");
    // The same subject with another serial, 0x1009. Its PEM differs from the installed one, so the
    // output shows which of the two was read.
    const Made renewed = make_cert(ca_recipe("Another CA", 0x1009));
    write_file(file, renewed.pem);
    Result run = certstore({"export", "--ca-bundle"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, renewed.pem + ca_.pem);
    // Removes only the file and leaves the CA registered, so the bundle still has to include it
    // and must fail instead of leaving it out.
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string bundle = kInputs + "/bundle.pem";
    run = certstore({"export", "--ca-bundle", "--output", bundle});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("cannot export the CA bundle: no readable certificate in the "
                                   "CA 'a-second-ca'"));
    EXPECT_FALSE(exists(bundle));
}

}  // namespace
