// SPDX-License-Identifier: MIT
// End-to-end tests of the certstore program, run against the real store in
// the harness's private /etc.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"

#include "cert_util.h"
#include "fn_deleter.h"

#include <json-glib/json-glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using namespace certtest;

// ---- init -------------------------------------------------------------------------

TEST(CertstoreInit, CreatesTheLayoutAndLeavesAnExistingStoreAlone) {
    // The first run finds no store and must build it; the second, further down, must find nothing
    // to do.
    Result run = certstore({"init"});
    ASSERT_EQ(run.status, 0) << run;
    for (const char *dir : {"/etc/certs/mgmt/store", "/etc/certs/mgmt/ca", "/etc/certs/mgmt/crl",
                            "/etc/certs/mgmt/conf"}) {
        EXPECT_TRUE(g_file_test(dir, G_FILE_TEST_IS_DIR)) << dir;
    }
    // The registry starts with its group header alone and the properties file starts empty: both
    // files exist from the beginning.
    EXPECT_EQ(certtest::read_file(kRegistry), "[Certificates]\n");
    EXPECT_EQ(certtest::read_file(kProperties), "");

    // The library can work on what init made.
    ASSERT_EQ(cert_util_add_cert_to_cnf("kept", "kept.pem"), 0);
    // A comment line is no record, so it would be lost if the second init wrote the file anew;
    // finding it unchanged shows that the file was left alone.
    certtest::write_file(kProperties, "# comment\n");
    run = certstore({"init"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.out, HasSubstr("nothing to create"));
    EXPECT_EQ(registered("kept"), "kept.pem");
    EXPECT_EQ(certtest::read_file(kProperties), "# comment\n");
    // This test has no fixture, so it clears away the store that it made itself.
    certtest::wipe_store();
}

// ---- install ----------------------------------------------------------------------

struct KeyCase {
    // Used as the id, as the name of the input file and as the end of the subject's common name
    // ("host-ec").
    const char *name;
    bool rsa;
    // In bits, as decimal text, the form in which the record holds it.
    const char *key_len;
    const char *key_algorithm;
    const char *sign_algorithm;
};

// Installs one certificate per key type and compares the stored record with the recipe and with
// the OpenSSL objects that make_cert() returned, so that the expected key and signature do not
// come from the code under test.
TEST_F(Certstore, InstallStoresDerivedPropertiesTheFileAndTheEntry) {
    const KeyCase cases[] = {
        {"ec", false, "256", "id-ecPublicKey", "ecdsa-with-SHA256"},
        {"rsa", true, "2048", "rsaEncryption", "sha256WithRSAEncryption"},
    };
    // Counted up per case: ec gets A1B2C3 and rsa A1B2C4. The letters show that the record writes
    // the number in upper-case hex.
    long serial = 0xA1B2C3;
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        CertRecipe recipe;
        recipe.rsa = c.rsa;
        recipe.serial = serial++;
        recipe.cn = std::string("host-") + c.name;
        const Made made = make_cert(recipe);
        install(c.name, write_pem(c.name, made.pem));

        const std::map<std::string, std::string> r = stored_record(c.name);
        // The record must have its 25 keys even where a value is empty, as s_ST and i_OU are
        // below; at() would throw on a missing key.
        ASSERT_EQ(r.size(), 25u);
        EXPECT_EQ(r.at("type"), "cert");
        EXPECT_EQ(r.at("serial_no"), c.rsa ? "A1B2C4" : "A1B2C3");
        // The version as people count it: an X.509 v3 certificate encodes the number 2.
        EXPECT_EQ(r.at("version"), "3");
        EXPECT_EQ(r.at("sign_algorithm"), c.sign_algorithm);
        EXPECT_EQ(r.at("key_len"), c.key_len);
        EXPECT_EQ(r.at("key_algorithm"), c.key_algorithm);
        EXPECT_EQ(r.at("s_C"), "DE");
        EXPECT_EQ(r.at("s_ST"), "");
        EXPECT_EQ(r.at("s_O"), "Example Networks");
        EXPECT_EQ(r.at("s_CN"), recipe.cn);
        EXPECT_EQ(r.at("i_CN"), "Example CA");
        EXPECT_EQ(r.at("i_OU"), "");
        EXPECT_EQ(r.at("not_before"), "2024-01-02T03:04:05Z");
        EXPECT_EQ(r.at("not_after"), "2099-12-31T23:59:59Z");
        EXPECT_EQ(r.at("key_usage"), "Digital Signature, Key Agreement");
        EXPECT_EQ(r.at("ext_key_usage"), "TLS Web Client Authentication");
        EXPECT_EQ(r.at("pem"), made.pem);

        // The key is the certificate's public key; the signature its bytes.
        gsize der_length = 0;
        // The property is the Base64 text of a DER SubjectPublicKeyInfo, the form that
        // d2i_PUBKEY() reads.
        guchar *der = g_base64_decode(r.at("key").c_str(), &der_length);
        // d2i_PUBKEY() moves the pointer it is given past what it read, so it gets a copy and der
        // keeps the address to free.
        const unsigned char *p = der;
        PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_length)));
        // Freed ahead of the assertion, which would leave the test and leak the buffer; the
        // decoded key does not refer to it.
        g_free(der);
        ASSERT_TRUE(key);
        // Compared with 1 because EVP_PKEY_eq() answers a mismatch with 0 and other failures with
        // negative numbers, which would pass as true.
        EXPECT_EQ(EVP_PKEY_eq(key.get(), made.key.get()), 1);
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, made.cert.get());
        const std::string sig = r.at("signature");
        // Two hex digits per byte with a colon between bytes: n bytes give 3n - 1 characters, so
        // 256 bytes give 767. The length is taken from the certificate because that of an ECDSA
        // signature varies.
        ASSERT_EQ(sig.size(), static_cast<std::size_t>(ASN1_STRING_length(signature)) * 3 - 1);
        // The first pair of digits and the colon after it are compared; with the length above they
        // pin the form without formatting the whole signature again.
        EXPECT_EQ(strtoul(sig.substr(0, 2).c_str(), nullptr, 16),
                  ASN1_STRING_get0_data(signature)[0]);
        EXPECT_EQ(sig[2], ':');

        // The registry holds a bare file name, which is relative to the store folder.
        const std::string file = registered(c.name);
        EXPECT_EQ(file, std::string(c.name) + ".pem");
        EXPECT_EQ(certtest::read_file(kStore + "/" + file), made.pem);
    }
}

TEST_F(Certstore, InstalledFileIsOwnedAndModedLikeTheRegistry) {
    // Both results lie in static storage of the C library and are read again at the end, so no
    // other user or group lookup may be made in this process in between.
    struct passwd *nobody = getpwnam("nobody");
    struct group *nogroup = getgrnam("nogroup");
    // The group's name differs between distributions; where either name is unknown there is no
    // foreign owner to test with.
    if (nobody == nullptr || nogroup == nullptr) {
        GTEST_SKIP() << "no user nobody / group nogroup";
    }
    // The owner and the mode are changed before the install, because the new file has to take them
    // from the registry as it then is. Changing the owner needs root.
    ASSERT_EQ(chown(kRegistry.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    ASSERT_EQ(chmod(kRegistry.c_str(), 0640), 0);
    install("web", cert_file("web", CertRecipe()));
    struct stat st {};
    ASSERT_EQ(stat((kStore + "/web.pem").c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nogroup->gr_gid);
}

// The bundle holds a line of text, a CA certificate and a second certificate. With --first, the
// stored text must be exactly the first PEM block, without the line before it or the certificate
// after it.
TEST_F(Certstore, InstallTakesTheFirstCertificateWhenAskedAndMarksCaCertificates) {
    CertRecipe ca;
    // Subject and issuer get the same common name, as in a root certificate.
    ca.cn = ca.issuer_cn = "Example CA";
    // "critical" marks the extension and is no usage, so it does not show in the stored text
    // below.
    ca.key_usage = "critical,keyCertSign,cRLSign";
    ca.ext_key_usage = "";
    const Made first = make_cert(ca);
    const std::string path =
        write_pem("bundle", "a comment line\n" + first.pem + make_cert(CertRecipe()).pem);
    const Result run = certstore({"install", "root", path, "--ca", "--first"});
    ASSERT_EQ(run.status, 0) << run;
    const auto r = stored_record("root");
    EXPECT_EQ(r.at("type"), "ca");
    EXPECT_EQ(r.at("pem"), first.pem);
    EXPECT_EQ(r.at("key_usage"), "Certificate Sign, CRL Sign");
    EXPECT_EQ(r.at("ext_key_usage"), "");
    EXPECT_EQ(certtest::read_file(kStore + "/root.pem"), first.pem);
}

TEST_F(Certstore, InstallRefusesWhatIsNotACertificate) {
    // The garbage file is written after this snapshot, so the comparison at the end relies on
    // snapshots leaving the input folder out.
    const Snapshot before = snapshot();
    const Result missing = certstore({"install", "x", kInputs + "/nonexistent.pem"});
    EXPECT_EQ(missing.status, 1) << missing;
    // The message is checked in three parts, which leaves open how the path is written between
    // them; the last part includes the line feed, so the system's reason must end the line.
    EXPECT_THAT(missing.err, HasSubstr("certstore: install 'x': cannot open"));
    EXPECT_THAT(missing.err, HasSubstr("nonexistent.pem"));
    EXPECT_THAT(missing.err, HasSubstr(": No such file or directory\n"));
    const Result garbage = certstore({"install", "x", write_pem("garbage", "hello\n")});
    EXPECT_EQ(garbage.status, 1) << garbage;
    EXPECT_THAT(garbage.err, HasSubstr("holds no certificate in PEM or DER form"));
    EXPECT_EQ(snapshot(), before);
}

// ---- list, show, engine ---------------------------------------------------------

class Installed : public Certstore {
protected:
    // Builds a store of three certificates: "device" with the marker, "ca" as a CA that has the
    // marker too, and "web" without a marker of its own. Tests below count on this order and on
    // the input files device.pem and web.pem, which they install again. The base class's SetUp()
    // runs inside the function handed to kept_, ahead of the installs.
    void SetUp() override {
        kept_.make("installed", [&] {
            Certstore::SetUp();
            CertRecipe device;
            device.marker = true;
            install("device", cert_file("device", device));
            CertRecipe ca = ca_recipe("Example CA", 0x01);
            ca.marker = true;  // a CA never has its key in the secure element
            install("ca", cert_file("ca", ca), /*ca=*/true);
            install("web", cert_file("web", with_serial(0x2002, "web.example.net")));
        });
    }
    KeptStores kept_;
};

TEST_F(Installed, ListJsonGivesOneObjectPerCertificateInStoreOrder) {
    const Result run = certstore({"list", "--json"});
    ASSERT_EQ(run.status, 0) << run;
    Parser parser = parse_json(run.out);
    JsonNode *root = json_parser_get_root(parser.get());
    ASSERT_TRUE(root != nullptr && JSON_NODE_HOLDS_ARRAY(root)) << run.out;
    JsonArray *array = json_node_get_array(root);
    // An assertion that ends the test, since the loop below takes elements 0 to 2 without asking
    // whether they exist.
    ASSERT_EQ(json_array_get_length(array), 3u);
    struct Expected {
        // Texts throughout, because member() gives a JSON value as text: a boolean as "true" or
        // "false", null as "(null)".
        const char *id, *type, *cn, *serial, *engine, *se, *file;
    } expected[] = {
        {"device", "cert", "device-0001", "1001", "e4sss", "true", "device.pem"},
        {"ca", "ca", "Example CA", "01", "", "false", "ca.pem"},
        {"web", "cert", "web.example.net", "2002", "", "false", "web.pem"},
    };
    for (guint i = 0; i < 3; ++i) {
        JsonObject *o = json_array_get_object_element(array, i);
        const Expected &e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(member(o, "id"), e.id);
        EXPECT_EQ(member(o, "type"), e.type);
        EXPECT_EQ(member(o, "s_CN"), e.cn);
        EXPECT_EQ(member(o, "i_CN"), "Example CA");
        EXPECT_EQ(member(o, "serial_no"), e.serial);
        EXPECT_EQ(member(o, "not_after"), "2099-12-31T23:59:59Z");
        EXPECT_EQ(member(o, "key_engine"), e.engine);
        EXPECT_EQ(member(o, "secure_element"), e.se);
        EXPECT_EQ(member(o, "file"), e.file);
    }

    // An entry missing from the registry shows as null.
    ASSERT_EQ(cert_util_remove_cert_from_cnf("web"), 0);
    const Result after = certstore({"list", "--json"});
    Parser again = parse_json(after.out);
    JsonArray *rows = json_node_get_array(json_parser_get_root(again.get()));
    EXPECT_EQ(member(json_array_get_object_element(rows, 2), "file"), "(null)");
}

TEST_F(Installed, ListTableIsAlignedWithOneRowPerCertificate) {
    // Without its entry "web" has no file to show, which brings the "(not registered)" text into
    // the table.
    ASSERT_EQ(cert_util_remove_cert_from_cnf("web"), 0);
    const Result run = certstore({"list"});
    ASSERT_EQ(run.status, 0) << run;
    const std::vector<std::string> rows = lines(run.out);
    // The header line and three certificates.
    ASSERT_EQ(rows.size(), 4u) << run.out;
    // rfind() with position 0 finds a match at the start alone, so this asks whether the line
    // begins with "ID ".
    EXPECT_EQ(rows[0].rfind("ID ", 0), 0u);
    // The header gives the column's offset. Each row's rest from there must equal the file name
    // exactly, which checks three things at once: the alignment, that FILE is the last column, and
    // that no spaces trail.
    const std::string::size_type file_column = rows[0].find("FILE");
    ASSERT_NE(file_column, std::string::npos);
    EXPECT_EQ(rows[1].substr(file_column), "device.pem");
    EXPECT_EQ(rows[2].substr(file_column), "ca.pem");
    EXPECT_EQ(rows[3].substr(file_column), "(not registered)");
    EXPECT_THAT(rows[1], HasSubstr("e4sss (secure element)"));
    EXPECT_THAT(rows[1], HasSubstr("2099-12-31T23:59:59Z"));
    EXPECT_THAT(rows[3], Not(HasSubstr("e4sss")));

    certtest::wipe_store();
    // init makes an empty store again, so list has valid files to read and succeeds with no rows:
    // a sentence in the table form, an empty array in JSON.
    ASSERT_EQ(certstore({"init"}).status, 0);
    EXPECT_EQ(certstore({"list"}).out, "no certificates installed\n");
    EXPECT_EQ(certstore({"list", "--json"}).out, "[]\n");
}

TEST_F(Installed, ListShowsEveryRecordWhenOneCannotBeReadWhole) {
    // "ca" is the middle record, so one intact record comes before the damage and one after it.
    drop_key("ca", "signature");
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "table");
        const Result run = certstore(json ? std::vector<std::string>{"list", "--json"}
                                          : std::vector<std::string>{"list"});
        // The run reports failure although it prints the rows: a caller that looks at the status
        // alone learns that something is wrong.
        EXPECT_EQ(run.status, 1) << run;
        // Checked as a prefix; the reason after the last colon is left open.
        EXPECT_EQ(run.err.rfind("certstore: Failed to read value from key 'signature' of "
                                "group 'ca': ",
                                0),
                  0u)
            << run.err;
        // One damaged record gives one message, not one per field or per pass over the store.
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        for (const char *id : {"device", "ca", "web"}) {
            EXPECT_THAT(run.out, HasSubstr(id));
        }
        // "web" follows the damaged record in store order, so its common name shows that reading
        // went on past the damage.
        EXPECT_THAT(run.out, HasSubstr("web.example.net"));
    }
}

TEST_F(Installed, ShowGivesEveryPropertyTheFileAndTheEngine) {
    const Result text = certstore({"show", "device"});
    ASSERT_EQ(text.status, 0) << text;
    const std::map<std::string, std::string> r = stored_record("device");
    const std::vector<std::string> shown = lines(text.out);
    for (const char *key : kKeys) {
        const std::string label = key;
        // A label must fill the line or be followed by a space. Without that, the line of
        // "key_len" would also count as the line of "key".
        const bool found = std::any_of(shown.begin(), shown.end(), [&](const std::string &l) {
            return l == label || l.rfind(label + " ", 0) == 0;
        });
        // One comparison for both directions: 24 keys must be shown and "pem" must be absent,
        // since --pem was not given.
        EXPECT_EQ(found, label != "pem") << key;
    }
    // The signature is looked for in full, so a shortened or wrapped one would fail.
    EXPECT_THAT(text.out, HasSubstr(r.at("signature")));
    EXPECT_THAT(text.out, HasSubstr("e4sss (secure element)"));
    EXPECT_THAT(text.out, HasSubstr("device.pem"));
    EXPECT_THAT(text.out, Not(HasSubstr("BEGIN CERTIFICATE")));
    EXPECT_THAT(certstore({"show", "device", "--pem"}).out, HasSubstr(r.at("pem")));

    for (bool pem : {false, true}) {
        SCOPED_TRACE(pem ? "--pem" : "no --pem");
        std::vector<std::string> args = {"show", "device", "--json"};
        if (pem) {
            args.push_back("--pem");
        }
        const Result run = certstore(args);
        ASSERT_EQ(run.status, 0) << run;
        Parser parser = parse_json(run.out);
        JsonObject *o = json_node_get_object(json_parser_get_root(parser.get()));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(member(o, "id"), "device");
        EXPECT_EQ(member(o, "file"), "device.pem");
        EXPECT_EQ(member(o, "key_engine"), "e4sss");
        EXPECT_EQ(member(o, "secure_element"), "true");
        EXPECT_EQ(member(o, "reserved"), "false");
        JsonObject *properties = json_object_get_object_member(o, "properties");
        ASSERT_NE(properties, nullptr);
        // The count shows that no unknown key slipped in; the loop below compares the values.
        // Without --pem the key is left out, not set to null or to an empty text.
        EXPECT_EQ(json_object_get_size(properties), pem ? 25u : 24u);
        for (const auto &[key, value] : r) {
            if (key != "pem" || pem) {
                EXPECT_EQ(member(properties, key.c_str()), value) << key;
            }
        }
    }
}

// Having no engine is an answer, not an error: the output is empty and the status 0. "ca" carries
// the marker as well, so it shows that the certificate's type counts too.
TEST_F(Installed, EnginePrintsE4sssOnlyForACertificateWithTheMarker) {
    const struct {
        const char *id;
        const char *out;
    } cases[] = {{"device", "e4sss\n"}, {"ca", ""}, {"web", ""}};
    for (const auto &c : cases) {
        const Result run = certstore({"engine", c.id});
        EXPECT_EQ(run.status, 0) << c.id << "\n" << run;
        EXPECT_EQ(run.out, c.out) << c.id;
    }
}

// ---- failures with the library's codes ---------------------------------------------

TEST_F(Installed, DuplicateInstallIsRefusedWithStatus8AndLeavesNothing) {
    // Taken once for both cases: neither refused install may leave a trace, under the known id or
    // under the new one.
    const Snapshot before = snapshot();
    // The message names the id that holds the certificate, and the id asked
    // for where that is another.
    const struct {
        const char *id;
        const char *message;
    } cases[] = {
        {"device", "certstore: This certificate is already installed as 'device'\n"},
        {"device-again", "certstore: install 'device-again': This certificate is "
                         "already installed as 'device'\n"},
    };
    for (const auto &[id, message] : cases) {
        SCOPED_TRACE(id);
        // The very file that SetUp() installed as "device", so the certificate is the same and
        // only the id differs between the cases.
        const Result run = certstore({"install", id, kInputs + "/device.pem"});
        EXPECT_EQ(run.status, 8) << run;
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Installed, UnknownIdsGiveStatus4WithTheLibrarysMessage) {
    const Snapshot before = snapshot();
    // Three commands that look an id up must agree on status and message. remove is among them, so
    // the snapshot at the end also shows that it took nothing away.
    for (const char *command : {"show", "engine", "remove"}) {
        SCOPED_TRACE(command);
        const Result run = certstore({command, "nosuch"});
        EXPECT_EQ(run.status, 4) << run;
        EXPECT_EQ(run.err, "certstore: Unknown certificate reference 'nosuch'\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Installed, AnIdInUseTakesNoOtherCertificate) {
    const Snapshot before = snapshot();
    // A different certificate under a used id. The status is 1 and not 8, which the test of
    // duplicate installs expects for a certificate that is in the store already.
    const Result run = certstore({"install", "web", cert_file("other", with_serial(77, "other"))});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("'web' is in use already"));
    EXPECT_EQ(snapshot(), before);
}

// ---- remove ---------------------------------------------------------------------

TEST_F(Installed, RemoveTakesAwayEntryPropertiesAndFile) {
    const Result run = certstore({"remove", "web"});
    ASSERT_EQ(run.status, 0) << run;
    // registered() gives an empty text for an id without an entry, as stored_record() gives an
    // empty map.
    EXPECT_EQ(registered("web"), "");
    EXPECT_TRUE(stored_record("web").empty());
    // The full listing, not just the absence of web.pem: it would also show a temporary file left
    // beside the registry, which lies in the same folder.
    EXPECT_THAT(certtest::list_dir(kStore),
                ElementsAre("ca.pem", "certificates.conf", "device.pem"));
    // The neighbouring record must come through the rewriting of the properties file with its 25
    // keys.
    EXPECT_EQ(stored_record("device").size(), 25u);
}

// A remove of what is partly gone removes the rest and succeeds: what was
// missing is a warning that names the id.
TEST_F(Installed, RemoveWarnsOfWhatIsMissingAndRemovesTheRest) {
    const struct {
        const char *missing;
        // Takes the part away behind the tool's back, with the library or with unlink(), so that
        // the following remove finds "web" incomplete.
        std::function<void()> take_away;
        // The whole of stderr. Where two parts are missing, one warning names both, the registry
        // entry first.
        const char *message;
    } cases[] = {
        {"file", [] { unlink((kStore + "/web.pem").c_str()); },
         "certstore: warning: remove 'web': already missing: the certificate file "
         "'/etc/certs/mgmt/store/web.pem'\n"},
        {"entry", [] { cert_util_remove_cert_from_cnf("web"); },
         "certstore: warning: remove 'web': already missing: the registry entry\n"},
        {"properties", [] { cert_util_remove_cert_from_properties("web"); },
         "certstore: warning: remove 'web': already missing: the properties\n"},
        {"entry and properties",
         [] {
             cert_util_remove_cert_from_cnf("web");
             cert_util_remove_cert_from_properties("web");
         },
         "certstore: warning: remove 'web': already missing: the registry entry, "
         "the properties\n"},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.missing);
        // The first round uses the "web" of SetUp(). Each later round must install it again,
        // because the remove of the round before took it away.
        if (!first) {
            install("web", kInputs + "/web.pem");
        }
        first = false;
        c.take_away();
        const Result run = certstore({"remove", "web"});
        // Missing parts do not change the status. In the last case the file alone is left and
        // still proves the id known, as no other entry names it; the test of a file shared with
        // "other" shows the opposite.
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.err, c.message);
        EXPECT_THAT(run.out, HasSubstr("removed 'web'"));
        EXPECT_EQ(registered("web"), "");
        EXPECT_TRUE(stored_record("web").empty());
        // read_file() gives no value for a file that is not there, which tells a removed file from
        // an empty one.
        EXPECT_FALSE(certtest::read_file(kStore + "/web.pem").has_value());
    }
}

TEST_F(Installed, RemoveTakesAwayADamagedRecord) {
    // With one key gone the record can no longer be read as a whole, and remove must manage
    // without reading it.
    drop_key("web", "signature");
    const Result run = certstore({"remove", "web"});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.out, HasSubstr("registry entry, properties, "));
    // Looks for the group's header in the raw text, since a lookup of the record could fail on a
    // damaged remainder just as on a removed one.
    EXPECT_THAT(certtest::read_file(kProperties).value(), Not(HasSubstr("[web]")));
    EXPECT_EQ(registered("web"), "");
    EXPECT_FALSE(certtest::read_file(kStore + "/web.pem").has_value());
}

TEST_F(Installed, RemoveKeepsAFileThatAnotherIdIsRegisteredWith) {
    // Another program registered "other" with the file that "web" would have.
    ASSERT_EQ(cert_util_add_cert_to_cnf("other", "web.pem"), 0);
    // With entry and properties gone, web.pem is the last thing that could speak for "web". But it
    // is registered to "other", so the id counts as unknown and the remove must change nothing.
    ASSERT_EQ(cert_util_remove_cert_from_cnf("web"), 0);
    ASSERT_EQ(cert_util_remove_cert_from_properties("web"), 0);
    const Snapshot before = snapshot();
    const Result unknown = certstore({"remove", "web"});
    EXPECT_EQ(unknown.status, 4) << unknown;
    EXPECT_EQ(unknown.err, "certstore: Unknown certificate reference 'web'\n");
    EXPECT_EQ(snapshot(), before);

    // Two entries naming one file: removing one entry keeps the file, which
    // is not the removed id's alone; the remove is complete.
    ASSERT_EQ(cert_util_add_cert_to_cnf("web", "web.pem"), 0);
    const Result shared = certstore({"remove", "web"});
    EXPECT_EQ(shared.status, 0) << shared;
    EXPECT_EQ(shared.err, "certstore: warning: remove 'web': already missing: the properties\n"
                          "certstore: warning: remove 'web': kept "
                          "'/etc/certs/mgmt/store/web.pem': it is the file of 'other'\n");
    EXPECT_EQ(registered("web"), "");
    EXPECT_EQ(registered("other"), "web.pem");
    // The file must outlive the entry, or "other" would name a file that is gone.
    EXPECT_TRUE(certtest::read_file(kStore + "/web.pem").has_value());
}

// ---- rollback of a failed install ---------------------------------------------------

TEST_F(Installed, AFailedInstallLeavesTheStoreAsItWas) {
    const struct {
        const char *name;
        CertRecipe recipe;
        // Puts the obstacle in place. The cases fail at different points: on the certificate's own
        // values, on a file name that is taken, or on a store file that cannot be read or written.
        // The 65 characters of the long common name are one more than the limit of 64.
        std::function<void()> prepare;
        const char *message;
    } cases[] = {
        {"registry cannot be saved", with_serial(500, "new"),
         [] {
             // The registry's synced write cannot put its temporary file there.
             certtest::write_file(kStore + "/.certificates.conf.tmp/blocker", "");
         },
         "Failed to save '/etc/certs/mgmt/store/certificates.conf'"},
        {"subject field too long", with_serial(501, std::string(65, 'c')), [] {},
         "Common Name must not exceed 64 characters"},
        {"stray file of that name", with_serial(502, "new"),
         [] { certtest::write_file(kStore + "/new.pem", "stray"); },
         "'/etc/certs/mgmt/store/new.pem' exists already but is not registered"},
        {"name taken by another id's entry", with_serial(504, "new"),
         [] { ASSERT_EQ(cert_util_add_cert_to_cnf("old", "new.pem"), 0); },
         "'/etc/certs/mgmt/store/new.pem' is the file of 'old' already"},
        {"properties file missing", with_serial(503, "new"), [] { unlink(kProperties.c_str()); },
         "certstore: "},
        // The key file would read the organization back without it.
        {"organization begins with a form feed",
         [] {
             CertRecipe recipe = with_serial(505, "new");
             // The escape ends after the "f", so the value is a form feed followed by "cme", four
             // characters in all.
             recipe.o = "\fcme";
             return recipe;
         }(),
         [] {}, "Value of key 's_O' begins with a form feed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Runs ahead of the snapshot, so the obstacle belongs to the state that must be found
        // again. An ASSERT_EQ that fails inside a prepare function leaves that function alone, not
        // the test.
        c.prepare();
        const Snapshot before = snapshot();
        const Result run = certstore({"install", "new", cert_file("new", c.recipe)});
        EXPECT_EQ(run.status, 1) << run;
        // A part of the message that belongs to the case, so an install that fails for some other
        // reason does not pass as the expected failure.
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(snapshot(), before);
        // Removes the obstacle together with the store. GoogleTest calls SetUp() once per test, so
        // the loop calls it by hand to give the next case a fresh store.
        certtest::wipe_store();
        SetUp();
    }
}

// ---- ids that would leave the store folder ----------------------------------------

TEST_F(Certstore, IdsNeverLeadOutOfTheStoreFolder) {
    // Ids that would climb out of the folder, name a hidden file, break a line or exceed a file
    // name's length. Some come in pairs that must not share a file: "%41" and "A" would meet if a
    // percent sign were kept as it is and decoded later; the two ids of 300 "a" and a digit would
    // meet if long names were simply cut off.
    const std::vector<std::string> ids = {"../../../escape",
                                          "a/b/c",
                                          "..",
                                          ".",
                                          ".hidden",
                                          "/etc/passwd",
                                          "with space",
                                          "tab\tand\nnewline",
                                          "%41",
                                          "A",
                                          "",
                                          std::string(300, '/'),
                                          std::string(300, 'a') + "1",
                                          std::string(300, 'a') + "2",
                                          "\xff\xfe bytes"};
    const Snapshot empty = snapshot();
    long serial = 100;
    for (const std::string &id : ids) {
        SCOPED_TRACE(printable_id(id));
        const std::vector<std::string> store_before = certtest::list_dir(kStore);
        // The serial number changes per id, because a certificate that is in the store already
        // would be refused under a second id.
        install(id, cert_file("c" + std::to_string(serial), with_serial(serial, "x")));
        ++serial;
        const std::string file = registered(id);
        EXPECT_EQ(file.find('/'), std::string::npos) << file;
        EXPECT_NE(file[0], '.') << file;
        // 255 bytes is the longest file name that Linux file systems commonly take.
        EXPECT_LE(file.size(), 255u);
        // The folder must gain exactly the registered file. If two ids shared a file, expected
        // would hold its name twice and the comparison would fail.
        std::vector<std::string> expected = store_before;
        expected.push_back(file);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(certtest::list_dir(kStore), expected);
        EXPECT_EQ(stored_record(id).at("s_CN"), "x");
    }
    // Nothing outside the store folder's files was made.
    Snapshot now = snapshot();
    EXPECT_EQ(now.etc, empty.etc);
    // One new file per id, 15 in all; the registry and the properties file were there before and
    // grow in place.
    EXPECT_EQ(now.tree.size(), empty.tree.size() + ids.size());

    // Every id comes back as it was written and can be removed again.
    const Result json = certstore({"list", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    Parser parser = parse_json(json.out);
    JsonArray *rows = json_node_get_array(json_parser_get_root(parser.get()));
    ASSERT_EQ(json_array_get_length(rows), ids.size());
    // Stops one short of the end: i runs from 0 to 13, and the id at 14 holds bytes that JSON text
    // cannot carry unchanged.
    for (guint i = 0; i + 1 < ids.size(); ++i) {  // the last is not UTF-8
        EXPECT_EQ(member(json_array_get_object_element(rows, i), "id"), ids[i]);
    }
    for (const std::string &id : ids) {
        const Result run = certstore({"remove", id});
        EXPECT_EQ(run.status, 0) << run;
    }
    // After the removals the store must match the one before the first install, so no group, entry
    // or file may stay behind.
    EXPECT_EQ(snapshot(), empty);
}

// ---- the command line -------------------------------------------------------------

TEST(CertstoreCommandLine, HelpVersionAndUsageErrors) {
    const Result help = certstore({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"install ID FILE [--ca] [--first]", "check [--expiring DAYS]"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
    // The table of the properties' forms is left to install and show.
    EXPECT_THAT(help.out, Not(HasSubstr("ISO 8601")));
    // The summaries of the commands stand in one column, within 80 columns;
    // a usage too long for the column has its summary on the next line.
    const std::vector<std::string> help_lines = lines(help.out);
    // The check walks the lines after this heading and ends at the first one that is not indented
    // by two spaces or that contains "certstore ".
    const auto commands = std::find(help_lines.begin(), help_lines.end(), "Commands:");
    ASSERT_NE(commands, help_lines.end());
    // 0 means not known yet: the first summary found sets the column and the others must match it.
    std::string::size_type column = 0;
    // Set when a usage stood alone on its line, so the next line must be its summary.
    bool summary_next = false;
    for (auto line = commands + 1; line != help_lines.end() && line->rfind("  ", 0) == 0 &&
                                   line->find("certstore ") == std::string::npos;
         ++line) {
        EXPECT_LE(line->size(), 80u) << *line;
        // A usage stands at two spaces, its words apart by one.
        std::string::size_type at = line->find_first_not_of(' ');
        // Ties the two kinds of line together: a line starting at offset 2 is a usage and may not
        // come while a summary is due; a line starting elsewhere must be the summary that is due.
        EXPECT_EQ(at == 2, !summary_next) << *line;
        summary_next = false;
        if (at == 2) {
            // Two spaces in a row end the usage, as its own words are one apart. In "  foo BAR
            // text" the gap is found at offset 9 and the summary at 13.
            const std::string::size_type gap = line->find("  ", 2);
            if (gap == std::string::npos) {
                summary_next = true;  // a long usage alone on its line
                continue;
            }
            at = line->find_first_not_of(' ', gap);
        }
        column = column == 0 ? at : column;
        EXPECT_EQ(at, column) << *line;
    }
    // Shows that the loop saw at least one summary; a list without lines would otherwise pass
    // unchecked.
    EXPECT_GT(column, 0u);
    // The last usage must not be left waiting for its summary.
    EXPECT_FALSE(summary_next);
    const Result install_help = certstore({"install", "--help"});
    EXPECT_EQ(install_help.status, 0);
    EXPECT_THAT(install_help.out, HasSubstr("Usage: certstore install ID FILE [--ca] [--first]"));
    EXPECT_THAT(install_help.out, HasSubstr("key_usage"));
    EXPECT_THAT(install_help.out, HasSubstr("ISO 8601"));
    // The general help names the commands whose help adds the forms.
    EXPECT_THAT(help.out, HasSubstr("(install, replace and show: with the textual\n"));
    for (const char *command : {"init", "list", "show", "install", "remove", "replace", "engine",
                                "check", "verify", "export", "crl", "rehash"}) {
        // The three commands whose help must explain the properties' forms. The comparison works
        // both ways, so the table turning up under another command fails as well.
        const bool forms = std::string(command) == "install" || std::string(command) == "replace" ||
                           std::string(command) == "show";
        EXPECT_EQ(certstore({"help", command}).out.find("Derived properties") != std::string::npos,
                  forms)
            << command;
    }
    EXPECT_THAT(certstore({"--version"}).out, HasSubstr("certstore 1."));

    // One mistake per line of arguments: an unknown command, an option that list does not take, a
    // missing id, a missing file, an option without its value, one operand too many, and a value
    // for an option that takes none.
    const std::vector<std::vector<std::string>> wrong = {
        {"frobnicate"},        {"list", "--pem"},       {"show"},
        {"install", "id"},     {"check", "--expiring"}, {"remove", "a", "b"},
        {"list", "--json=yes"}};
    for (const auto &args : wrong) {
        const Result run = certstore(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_THAT(run.err, HasSubstr("Try 'certstore ")) << args[0];
        // A usage error leaves stdout empty, so a script that reads the output does not take the
        // hint for data.
        EXPECT_EQ(run.out, "");
    }
    EXPECT_THAT(certstore({"list", "--json=yes"}).err,
                HasSubstr("certstore: option '--json' takes no value\n"));
    // Options end at "--": an id may start with dashes.
    ASSERT_EQ(certstore({"init"}).status, 0);
    // Behind "--" the word is an id that no certificate has, and the message quotes it as such.
    // Taken as an option, it would have left show without an id.
    EXPECT_THAT(certstore({"show", "--", "--json"}).err, HasSubstr("'--json'"));
}

}  // namespace
