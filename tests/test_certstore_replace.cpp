// SPDX-License-Identifier: MIT
// certstore replace, end to end: a renewal under the same id and file
// name, what it refuses (changing nothing), and what it warns of.  Its
// kills, power losses and durable writes are in test_certstore_txn.cpp.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace certtest;

const std::string kJournal = "/etc/certs/mgmt/certstore.journal";

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Replace : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        CertRecipe web = with_serial(0x10, "web.example.net");
        web.not_after = "20900101000000Z";
        install("web", cert_file("web", web));
        install("ca", cert_file("ca", ca_recipe("Example CA", 0x11)), true);
    }

    // The certificate of web renewed: same subject, a new serial, a later
    // end unless not_after says otherwise.
    std::string renewed(long serial, const std::string &not_after = "20950101000000Z",
                        bool marker = false) {
        CertRecipe recipe = with_serial(serial, "web.example.net");
        recipe.not_after = not_after;
        recipe.marker = marker;
        return cert_file("renewed-" + std::to_string(serial), recipe);
    }

    // A certificate with the subject of "ca": an issuer unless plain.
    std::string ca_subject(long serial, bool plain = false) {
        return cert_file("ca-" + std::to_string(serial), plain ? with_serial(serial, "Example CA")
                                                               : ca_recipe("Example CA", serial));
    }

    // Runs args, expecting the refusal message (status 1) and no change at
    // all: the registry, the properties and every file of the store.
    void expect_refused(const std::vector<std::string> &args, const std::string &message) {
        const Snapshot before = snapshot();
        std::map<std::string, std::optional<std::string>> files;
        for (const char *name :
             {"web.pem", "ca.pem", "site.pem", "certificates.conf", "install_ca_certificates"}) {
            files[name] = read_file(kStore + "/" + name);
        }
        const Result run = certstore(args);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "certstore: " + message + "\n");
        EXPECT_EQ(snapshot(), before);
        for (const auto &[name, contents] : files) {
            EXPECT_EQ(read_file(kStore + "/" + name), contents) << name;
        }
    }
};

TEST_F(Replace, PutsTheRenewalUnderTheSameIdAndFileAndRederivesTheRecord) {
    const std::string file = renewed(0x20);
    const std::string pem = read_file(file).value();
    const ino_t old_inode = inode_of(kStore + "/web.pem");
    const std::string registry = read_file(kRegistry).value();

    const Result run = certstore({"replace", "web", file});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "replaced 'web' (cert, CN=web.example.net) in " + kStore + "/web.pem\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(kRegistry).value(), registry);  // the entry stays
    EXPECT_EQ(read_file(kStore + "/web.pem").value(), pem);
    EXPECT_EQ(stored_record("web")["pem"], pem);
    EXPECT_NE(inode_of(kStore + "/web.pem"), old_inode);  // renamed over, never rewritten
    EXPECT_EQ(stored_record("web")["serial_no"], "20");
    EXPECT_EQ(stored_record("web")["not_after"], "2095-01-01T00:00:00Z");
    EXPECT_EQ(stored_record("web")["type"], "cert");
    EXPECT_FALSE(read_file(kJournal).has_value());
    const Result check = certstore({"check"});
    EXPECT_EQ(check.status, 0) << check;
}

TEST_F(Replace, KeepsTheTypeUnlessTold) {
    CertRecipe web_ca = ca_recipe("web.example.net", 0x32);
    const struct {
        const char *name;
        const char *id;
        std::string file;
        std::vector<std::string> options;
        const char *type;
    } cases[] = {
        {"a ca stays a ca", "ca", ca_subject(0x30), {}, "ca"},
        {"--cert puts a certificate that is no issuer over a ca, as a cert",
         "ca",
         ca_subject(0x31, true),
         {"--cert"},
         "cert"},
        {"--ca makes a cert a ca", "web", cert_file("web-ca", web_ca), {"--ca"}, "ca"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"replace", c.id, c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result run = certstore(args);
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(stored_record(c.id)["type"], c.type);
    }
    const Result check = certstore({"check"});
    EXPECT_EQ(check.status, 0) << check;
    const Result both = certstore({"replace", "web", renewed(0x33), "--ca", "--cert"});
    EXPECT_EQ(both.status, 1) << both;
}

// Each refusal names its reason and changes nothing at all.
TEST_F(Replace, RefusesWithoutChangingAnything) {
    const std::string web_pem = kInputs + "/web.pem";
    write_file(kInputs + "/garbage.pem", "not a certificate\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;  // on stdout for status 0, else on stderr
    } cases[] = {
        {"an id that is not installed", {"replace", "nobody", renewed(0x40)}, 4, "nobody"},
        {"a certificate installed under another id",
         {"replace", "web", kInputs + "/ca.pem"},
         8,
         "already installed as 'ca'"},
        {"the certificate the id holds",
         {"replace", "web", web_pem},
         0,
         "'web' already holds this certificate\n"},
        {"the certificate the id holds, as another type",
         {"replace", "web", web_pem, "--ca"},
         1,
         "holds this certificate already, as type 'cert'"},
        {"input that is not a certificate",
         {"replace", "web", kInputs + "/garbage.pem"},
         1,
         "garbage.pem"},
        {"input that is missing", {"replace", "web", kInputs + "/missing.pem"}, 1, "missing.pem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot();
        const std::string file = read_file(kStore + "/web.pem").value();
        const Result run = certstore(c.args);
        EXPECT_EQ(run.status, c.status) << run;
        EXPECT_THAT(c.status == 0 ? run.out : run.err, HasSubstr(c.says)) << run;
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(read_file(kStore + "/web.pem").value(), file);
    }
}

TEST_F(Replace, WarnsWhenTheKeyEngineChangesOrTheRenewalEndsEarlier) {
    const struct {
        const char *name;
        std::string file;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a later end, the same engine", renewed(0x50), {}},
        // The secure element's marker is a subjectAltName of its own.
        {"into the secure element",
         renewed(0x51, "20990101000000Z", true),
         {"certstore: warning: replace 'web': the key engine changes from none (the key is not "
          "in the secure element) to e4sss (secure element)"}},
        {"out of it, ending earlier",
         renewed(0x52, "20980101000000Z"),
         {"certstore: warning: replace 'web': the key engine changes from e4sss (secure "
          "element) to none (the key is not in the secure element)",
          "certstore: warning: replace 'web': the new certificate expires earlier (not after "
          "2098-01-01T00:00:00Z) than the one it replaces (not after 2099-01-01T00:00:00Z)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result run = certstore({"replace", "web", c.file, "--allow-subject-change"});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(lines(run.err), c.warnings) << run;
    }
}

// A renewal keeps what the id stands for: its subject (as X509_NAME_cmp
// compares names) and its set of subjectAltNames (in any order, DNS names
// in any case), whoever issued it.
TEST_F(Replace, KeepsTheSubjectAndTheAltNamesOfTheId) {
    CertRecipe site = with_serial(0x60, "site.example.net");
    site.alt_names = "DNS:www.example.net,IP:192.0.2.1,email:ops@example.net,"
                     "URI:https://example.net/,otherName:1.3.6.1.4.1.99999.1;UTF8:a";
    install("site", cert_file("site", site));
    const std::string current = "DNS:www.example.net, IP Address:192.0.2.1, email:ops@example.net, "
                                "URI:https://example.net/, othername:1.3.6.1.4.1.99999.1";
    const struct {
        const char *name;
        std::string cn;
        std::string alt_names;
        std::string refusal;  // "": taken
    } cases[] = {
        {"the same names in another order, DNS in another case", "site.example.net",
         "otherName:1.3.6.1.4.1.99999.1;UTF8:a,URI:https://example.net/,"
         "email:ops@example.net,IP:192.0.2.1,DNS:WWW.Example.NET",
         ""},
        {"another subject", "other.example.net", site.alt_names,
         "the new certificate's subject (CN=other.example.net,O=Example Networks,C=DE) is "
         "not the current one's (CN=site.example.net,O=Example Networks,C=DE)"},
        {"the subject in another case", "SITE.example.net", site.alt_names, ""},
        {"a DNS name less", "site.example.net",
         "IP:192.0.2.1,email:ops@example.net,URI:https://example.net/,"
         "otherName:1.3.6.1.4.1.99999.1;UTF8:a",
         "the new certificate's subjectAltNames (IP Address:192.0.2.1, email:ops@example.net, "
         "URI:https://example.net/, othername:1.3.6.1.4.1.99999.1) are not the current one's (" +
             current + ")"},
        {"another IP address", "site.example.net",
         "DNS:www.example.net,IP:192.0.2.2,email:ops@example.net,URI:https://example.net/,"
         "otherName:1.3.6.1.4.1.99999.1;UTF8:a",
         "the new certificate's subjectAltNames (DNS:www.example.net, IP Address:192.0.2.2, "
         "email:ops@example.net, URI:https://example.net/, othername:1.3.6.1.4.1.99999.1) are "
         "not the current one's (" +
             current + ")"},
        {"an email address in another case", "site.example.net",
         "DNS:www.example.net,IP:192.0.2.1,email:Ops@example.net,URI:https://example.net/,"
         "otherName:1.3.6.1.4.1.99999.1;UTF8:a",
         "the new certificate's subjectAltNames (DNS:www.example.net, IP Address:192.0.2.1, "
         "email:Ops@example.net, URI:https://example.net/, othername:1.3.6.1.4.1.99999.1) are "
         "not the current one's (" +
             current + ")"},
        {"a URI in another case", "site.example.net",
         "DNS:www.example.net,IP:192.0.2.1,email:ops@example.net,URI:https://Example.net/,"
         "otherName:1.3.6.1.4.1.99999.1;UTF8:a",
         "the new certificate's subjectAltNames (DNS:www.example.net, IP Address:192.0.2.1, "
         "email:ops@example.net, URI:https://Example.net/, othername:1.3.6.1.4.1.99999.1) are "
         "not the current one's (" +
             current + ")"},
        {"an otherName of another value", "site.example.net",
         "DNS:www.example.net,IP:192.0.2.1,email:ops@example.net,URI:https://example.net/,"
         "otherName:1.3.6.1.4.1.99999.1;UTF8:b",
         "the new certificate's subjectAltNames (" + current + ") are not the current one's (" +
             current + ")"},
        {"no subjectAltName", "site.example.net", "",
         "the new certificate's subjectAltNames (none) are not the current one's (" + current +
             ")"},
    };
    long serial = 0x61;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CertRecipe recipe = with_serial(serial, c.cn);
        recipe.issuer_cn = "Another CA";  // a new issuer changes nothing of the id
        recipe.alt_names = c.alt_names;
        const std::string file = cert_file("site-" + std::to_string(serial++), recipe);
        if (!c.refusal.empty()) {
            expect_refused({"replace", "site", file},
                           "replace 'site': " + c.refusal + "; --allow-subject-change allows that");
            // Asked for, the change is made.
            const Result allowed = certstore({"replace", "site", file, "--allow-subject-change"});
            EXPECT_EQ(allowed.status, 0) << allowed;
            EXPECT_EQ(stored_record("site")["pem"], read_file(file).value());
            // Back to the names that the next case is held against.
            CertRecipe back = site;
            back.serial = serial++;
            const Result restored = certstore(
                {"replace", "site", cert_file("site-back", back), "--allow-subject-change"});
            ASSERT_EQ(restored.status, 0) << restored;
            continue;
        }
        const Result run = certstore({"replace", "site", file});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(stored_record("site")["pem"], read_file(file).value());
    }
}

// Over a "ca", and with --ca, only a certificate that OpenSSL takes as an
// issuer; --cert makes the id a cert instead (KeepsTheTypeUnlessTold).
TEST_F(Replace, RefusesACaThatOpenSslTakesAsNoIssuer) {
    const std::string plain = ca_subject(0x70, true);
    const std::string web_ca = cert_file("web-ca", [] {
        CertRecipe r = ca_recipe("web.example.net", 0x71);
        r.basic_constraints = "critical,CA:FALSE";
        return r;
    }());
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {"an ordinary certificate over a ca",
         {"replace", "ca", plain},
         "its keyUsage lacks Certificate Sign"},
        {"the same, the subject change allowed",
         {"replace", "ca", plain, "--allow-subject-change"},
         "its keyUsage lacks Certificate Sign"},
        {"a cert made a ca with CA:FALSE",
         {"replace", "web", web_ca, "--ca"},
         "its basicConstraints say CA:FALSE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.args, "replace '" + c.args[1] +
                                   "': OpenSSL does not take the new certificate as an issuer (" +
                                   c.why +
                                   "), so it cannot be of type \"ca\"; --cert replaces it "
                                   "as a cert");
    }
}

// The store's own files are never a certificate's: an entry that names one
// (an edit of the registry, another program) does not make replace write
// over it.
TEST_F(Replace, NeverWritesOverAFileOfTheStore) {
    write_file(kStore + "/install_ca_certificates", "web\n");
    const std::string registry = read_file(kRegistry).value();
    for (const std::string name :
         {"certificates.conf", "install_ca_certificates", ".certificates.conf.tmp"}) {
        SCOPED_TRACE(name);
        std::string edited = registry;
        const std::string entry = "web=web.pem\n";
        ASSERT_NE(edited.find(entry), std::string::npos) << registry;
        edited.replace(edited.find(entry), entry.size(), "web=" + name + "\n");
        write_file(kRegistry, edited);
        expect_refused({"replace", "web", renewed(0x80)},
                       "replace 'web': '" + kStore + "/" + name +
                           "' is a file of the store itself, never a certificate's; see "
                           "certstore check");
    }
}

// A record whose certificate does not parse leaves nothing to hold the new
// one against: refused unless the change is allowed.
TEST_F(Replace, ARecordWithoutACertificateTakesOnlyAnAllowedChange) {
    std::string properties = read_file(kProperties).value();
    const std::string begin = "pem=-----BEGIN CERTIFICATE-----";
    ASSERT_NE(properties.find(begin), std::string::npos);
    properties.replace(properties.find(begin), begin.size(), "pem=-----BEGAN CERTIFICATE-----");
    write_file(kProperties, properties);
    ASSERT_THAT(stored_record("web")["pem"], HasSubstr("BEGAN"));
    const std::string file = renewed(0x90);
    expect_refused({"replace", "web", file},
                   "replace 'web': its \"pem\" property holds no certificate to compare the new "
                   "one with (error:0480006C:PEM routines::no start line); "
                   "--allow-subject-change replaces it all the same");
    const Result allowed = certstore({"replace", "web", file, "--allow-subject-change"});
    EXPECT_EQ(allowed.status, 0) << allowed;
    EXPECT_EQ(stored_record("web")["pem"], read_file(file).value());
}

// install and replace take a certificate out of its validity, saying so.
TEST_F(Replace, InstallAndReplaceWarnOfACertificateOutOfItsValidity) {
    const struct {
        const char *name;
        const char *not_before;
        const char *not_after;
        std::string warning;  // after "certstore: warning: COMMAND 'ID': the ..."
        std::string earlier;  // replace's warning of an earlier end, if any
    } cases[] = {
        {"valid now", "20240101000000Z", "20990101000000Z", "", ""},
        {"expired", "20200101000000Z", "20210101000000Z",
         "certificate has expired: not after 2021-01-01T00:00:00Z",
         "certstore: warning: replace 'web': the new certificate expires earlier (not after "
         "2021-01-01T00:00:00Z) than the one it replaces (not after 2099-01-01T00:00:00Z)\n"},
        {"not valid yet", "20980101000000Z", "20990101000000Z",
         "certificate is not valid yet: not before 2098-01-01T00:00:00Z (or the clock of the "
         "device is behind)",
         ""},
    };
    // The end that the renewals of the table are held against.
    ASSERT_EQ(certstore({"replace", "web", renewed(0x9F, "20990101000000Z")}).status, 0);
    long serial = 0xA0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A certificate of CN cn with the dates of the case.
        const auto dated = [&](const std::string &cn) {
            CertRecipe recipe = with_serial(serial, cn);
            recipe.not_before = c.not_before;
            recipe.not_after = c.not_after;
            return cert_file(cn + "-" + std::to_string(serial++), recipe);
        };
        const Result installed = certstore({"install", "new", dated("new.example.net")});
        EXPECT_EQ(installed.status, 0) << installed;
        EXPECT_EQ(installed.err,
                  c.warning.empty() ? ""
                                    : "certstore: warning: install 'new': the " + c.warning + "\n");
        ASSERT_EQ(certstore({"remove", "new"}).status, 0);

        const Result replaced = certstore({"replace", "web", dated("web.example.net")});
        EXPECT_EQ(replaced.status, 0) << replaced;
        EXPECT_EQ(replaced.err, c.warning.empty() ? ""
                                                  : "certstore: warning: replace 'web': the new " +
                                                        c.warning + "\n" + c.earlier);
        // Back to a certificate that ends late, so that no end comes earlier.
        ASSERT_EQ(certstore({"replace", "web", renewed(serial++, "20990101000000Z")}).status, 0);
    }
}

}  // namespace
