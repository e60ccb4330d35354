// SPDX-License-Identifier: MIT
// The CRL commands end to end: a CRL belongs to the key that signed it, the
// CRL file is trusted only as its record names it, and verify and check
// say what a CRL-checking client would do.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <errno.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

const std::string kCrlFile = kCrlDir + "/crl.pem";
const std::string kCrlRecord = kCrlFile + ".sha256";

// A store with the CA "ca" and its leaf "web" (serial 0x2001).  Its leaves
// expire within 30 days: check runs with --expiring 0.
class Crl : public Certstore {
protected:
    void SetUp() override {
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        const std::string ca = write_pem("ca", ca_.pem);
        const std::string web = write_pem("web", web_.pem);
        kept_.make("ca and web", [&] {
            Certstore::SetUp();
            install("ca", ca, true);
            install("web", web);
        });
    }
    KeptStores kept_;

    std::string crl_input(const std::string &name, const std::string &pem) {
        return write_pem(name, pem);
    }

    static CertRecipe with_key_ids(CertRecipe recipe) {
        recipe.key_ids = true;
        return recipe;
    }

    const Made ca_ = make_cert(with_key_ids(ca_recipe("Example Root CA", 1)));
    const Made web_ = make_cert(with_key_ids(leaf_recipe(0x2001, "web.example.net")), &ca_);
};

// The CRL file holds contents, its record naming it; or neither is there.
void expect_crl_file(const std::optional<std::string> &contents) {
    EXPECT_EQ(read_file(kCrlFile), contents);
    EXPECT_EQ(read_file(kCrlRecord),
              contents ? std::optional<std::string>(sha256_hex(*contents) + "  " + kCrlFile + "\n")
                       : std::nullopt);
}

// check names no CRL and no damage, and verify of id applies the CRL file.
void expect_crls_trusted(const std::string &id) {
    Result run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, Not(HasSubstr("crl"))) << run;
    EXPECT_THAT(run.out, Not(HasSubstr("damage"))) << run;
    run = certstore({"verify", id});
    EXPECT_EQ(run.status, 0) << run;
}

// A CA renewed with a new key under the same subject: each key has its CRL,
// the "newer" rule compares only CRLs of one key, and remove takes exactly
// the CRL of the id's key.
TEST_F(Crl, ARekeyedCaHasACrlOfItsOwn) {
    const Made ca2 = make_cert(with_key_ids(ca_recipe("Example Root CA", 2)));
    install("ca2", write_pem("ca2", ca2.pem), true);
    const std::string web2 = write_pem(
        "web2", make_cert(with_key_ids(leaf_recipe(0x2002, "web2.example.net")), &ca2).pem);
    install("web2", web2);
    // The old key's CRL has the greater number; the new key's revokes web2.
    const std::string old_key = make_crl(ca_, {}, 9);
    const std::string new_key = make_crl(ca2, {0x2002}, 1);
    Result run = certstore({"crl", "install", crl_input("old", old_key)});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out,
              "installed the CRL of 'ca' (CN=Example Root CA,O=Example Networks,C=DE) in " +
                  kCrlFile + "\n");
    run = certstore({"crl", "install", crl_input("new", new_key)});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.out, HasSubstr("installed the CRL of 'ca2'"));
    EXPECT_EQ(read_file(kCrlFile), old_key + new_key);

    run = certstore({"crl", "show", "--json"});
    ASSERT_EQ(run.status, 0) << run;
    Parser parsed = parse_json(run.out);
    JsonArray *crls = json_node_get_array(json_parser_get_root(parsed.get()));
    ASSERT_EQ(json_array_get_length(crls), 2u);
    EXPECT_EQ(member(json_array_get_object_element(crls, 0), "issuer_id"), "ca");
    EXPECT_EQ(member(json_array_get_object_element(crls, 1), "issuer_id"), "ca2");

    EXPECT_EQ(certstore({"verify", "web"}).status, 0);
    run = certstore({"verify", "web2"});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_EQ(run.out, "invalid: web2: certificate revoked (depth 0: web2)\n");

    run = certstore({"crl", "remove", "ca2"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "removed the CRL of 'ca2' from " + kCrlFile + "\n");
    EXPECT_EQ(read_file(kCrlFile), old_key);
    EXPECT_EQ(read_file(kCrlRecord), sha256_hex(old_key) + "  " + kCrlFile + "\n");
    EXPECT_EQ(certstore({"crl", "remove", "ca2"}).status, 4);
}

// Which CRL replaces which: only a newer one of the same key, by CRL number
// where both have one, else by last update.
TEST_F(Crl, OnlyANewerCrlOfTheSameKeyReplacesTheInstalledOne) {
    const struct {
        const char *name;
        std::string installed;
        std::string offered;
        int status;
    } cases[] = {
        {"a greater number", make_crl(ca_, {}, 2), make_crl(ca_, {}, 3), 0},
        {"a smaller number, though later", make_crl(ca_, {}, 3, 7, 3600), make_crl(ca_, {}, 2), 1},
        {"no numbers, a later last update", make_crl(ca_, {}, 0, 7, 3600), make_crl(ca_, {}), 0},
        {"no numbers, an earlier last update", make_crl(ca_, {}), make_crl(ca_, {}, 0, 7, 3600), 1},
        {"one number only, an earlier last update", make_crl(ca_, {}, 5),
         make_crl(ca_, {}, 0, 7, 3600), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_crl_file(c.installed);
        const Result run = certstore({"crl", "install", crl_input("offered", c.offered)});
        EXPECT_EQ(run.status, c.status) << run;
        EXPECT_EQ(read_file(kCrlFile), c.status == 0 ? c.offered : c.installed);
        if (c.status != 0) {
            EXPECT_THAT(run.err, HasSubstr("the CRL of 'ca' is not newer than the installed one"));
        }
    }
}

// A CRL under the name of a store CA but signed by another key is no CRL of
// that CA: install refuses it, verify does not apply it, check names it.
TEST_F(Crl, ACrlThatNoStoreCaKeySignedIsRefused) {
    const Made impostor = make_cert(ca_recipe("Example Root CA", 7));
    const std::string forged = make_crl(impostor, {0x2001}, 50);
    Result run = certstore({"crl", "install", crl_input("forged", forged)});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err,
                HasSubstr("no CA of the store signed this CRL (issuer CN=Example Root CA"));
    EXPECT_FALSE(exists(kCrlFile));

    write_crl_file(forged);
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("that no CA of the store signed"));
    run = certstore({"check", "--expiring", "0"});
    EXPECT_EQ(run.status, 3) << run;
    EXPECT_THAT(run.out, HasSubstr("damage crl-unverified:"));
    EXPECT_THAT(run.out, Not(HasSubstr("revoked:")));
    run = certstore({"crl", "show"});
    EXPECT_THAT(run.out, HasSubstr("(no CA of the store)"));

    // Signed with the CA's key, but naming another key as its authority.
    const Made other_id = make_cert(with_key_ids(ca_recipe("Example Root CA", 8)));
    EVP_PKEY_up_ref(ca_.key.get());
    const Made signer{PkeyPtr(ca_.key.get()), X509Ptr(X509_dup(other_id.cert.get())), ""};
    run = certstore({"crl", "install", crl_input("other-id", make_crl(signer, {}, 60))});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("no CA of the store signed this CRL"));
}

// crl install reads at most 1 MiB of its input.
TEST_F(Crl, CrlInstallReadsAtMostOneMebibyte) {
    const std::string crl = make_crl(ca_, {}, 1);
    const std::size_t limit = 1024 * 1024;
    for (const std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(unlink(kCrlFile.c_str()) == 0 || errno == ENOENT, true);
        unlink(kCrlRecord.c_str());
        // Text after the PEM block is no part of it.
        const std::string padded = crl + std::string(size - crl.size(), '\n');
        const Result run = certstore({"crl", "install", crl_input("padded", padded)});
        EXPECT_EQ(run.status, size == limit ? 0 : 1) << run;
        if (size > limit) {
            EXPECT_THAT(run.err, HasSubstr("is larger than 1 MiB"));
        }
    }
}

// The CRL file as certstore recorded it, or verify refuses to answer and
// check calls it damage, also after the mend of every other finding.
TEST_F(Crl, ACrlFileThatIsNotTheRecordedOneFailsClosed) {
    const std::string revoking = make_crl(ca_, {0x2001}, 2);
    const std::string older = make_crl(ca_, {}, 1);
    const struct {
        const char *name;
        std::function<void()> plant;
        const char *says;
    } cases[] = {
        {"missing", [] { unlink(kCrlFile.c_str()); }, "is missing, but"},
        {"empty", [] { write_file(kCrlFile, ""); }, "is not the CRL file that certstore wrote"},
        {"garbage", [] { write_file(kCrlFile, "garbage, no PEM\n"); },
         "is not the CRL file that certstore wrote"},
        {"an older CRL of the CA", [&] { write_file(kCrlFile, older); },
         "is not the CRL file that certstore wrote"},
        {"a link to a root file",
         [] {
             unlink(kCrlFile.c_str());
             ASSERT_EQ(symlink("/etc/hostname", kCrlFile.c_str()), 0);
         },
         "is a symbolic link"},
        {"a link to the CRL itself",
         [&] {
             write_file(kInputs + "/same.pem", revoking);
             unlink(kCrlFile.c_str());
             ASSERT_EQ(symlink((kInputs + "/same.pem").c_str(), kCrlFile.c_str()), 0);
         },
         "is a symbolic link"},
        {"a folder",
         [] {
             unlink(kCrlFile.c_str());
             ASSERT_EQ(mkdir(kCrlFile.c_str(), 0755), 0);
         },
         "is a directory"},
        {"an empty file without a record",
         [] {
             write_file(kCrlFile, "");
             unlink(kCrlRecord.c_str());
         },
         "holds no CRL"},
        {"a record of another file",
         [] { write_file(kCrlRecord, std::string(64, 'a') + "  " + kCrlFile + "\n"); },
         "is not the CRL file that certstore wrote"},
        {"a record that is not one", [] { write_file(kCrlRecord, "anything\n"); },
         "is not a record of"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rmdir(kCrlFile.c_str());
        unlink(kCrlFile.c_str());
        unlink(kCrlRecord.c_str());
        ASSERT_EQ(certstore({"crl", "install", crl_input("revoking", revoking)}).status, 0);
        ASSERT_EQ(certstore({"verify", "web"}).status, 5);
        c.plant();
        Result run = certstore({"verify", "web"});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr(c.says)) << run;
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(certstore({"rehash"}).status, 0);
        run = certstore({"check", "--expiring", "0"});
        EXPECT_EQ(run.status, 3) << run;
        EXPECT_THAT(run.out, HasSubstr("damage bad-crl-file: (no id), file '" + kCrlFile + "': "));
        EXPECT_THAT(run.out, HasSubstr("mend: rm -f -- " + kCrlFile + " " + kCrlRecord +
                                       " && certstore crl install CRL.pem"));
        // Its own mend gives a store without CRLs that a CRL install fills.
        EXPECT_EQ(certstore({"verify", "web", "--no-crl"}).status, 0);
    }
}

// The last CRL removed takes the file, its record and its names along.
TEST_F(Crl, RemovingTheLastCrlRemovesTheFileItsRecordAndItsNames) {
    const std::string crl = make_crl(ca_, {}, 1);
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", crl)}).status, 0);
    EXPECT_EQ(read_file(kCrlRecord), sha256_hex(crl) + "  " + kCrlFile + "\n");
    const std::size_t names = list_dir(kCaDir).size();
    const Result run = certstore({"crl", "remove", "ca"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_FALSE(exists(kCrlFile));
    EXPECT_FALSE(exists(kCrlRecord));
    EXPECT_EQ(list_dir(kCaDir).size(), names - 1);
    EXPECT_EQ(certstore({"check", "--expiring", "0"}).status, 0);
    EXPECT_EQ(certstore({"verify", "web"}).status, 0);
}

// A CA removed takes the CRL of its key along, in the same transaction: the
// CRL file keeps the other CAs' CRLs (or goes with the last one), its
// record follows, the CA folder loses the CRL's name, and the CRLs left are
// all signed by a CA of the store, so verify and check trust them.
TEST_F(Crl, RemovingACaTakesTheCrlOfItsKeyAlong) {
    const Made other = make_cert(with_key_ids(ca_recipe("Other CA", 3)));
    const std::string others_crl = make_crl(other, {}, 1);
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside another CA's CRL" : "the last CRL");
        certtest::wipe_store();
        SetUp();
        install("other", write_pem("other", other.pem), true);
        install("mail", write_pem("mail", make_cert(leaf_recipe(0x3001, "mail"), &other).pem));
        ASSERT_EQ(certstore({"crl", "install", crl_input("crl", make_crl(ca_, {}, 1))}).status, 0);
        if (beside) {
            ASSERT_EQ(certstore({"crl", "install", crl_input("others", others_crl)}).status, 0);
        }
        const std::size_t names = list_dir(kCaDir).size();
        Result run = certstore({"remove", "ca"});
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.out, "removed 'ca': registry entry, properties, " + kStore +
                               "/ca.pem\nremoved the CRL of 'ca' from " + kCrlFile + "\n");
        EXPECT_EQ(run.err, "");
        expect_crl_file(beside ? std::optional<std::string>(others_crl) : std::nullopt);
        // The CA's name and its CRL's.
        EXPECT_EQ(list_dir(kCaDir).size(), names - 2);
        expect_crls_trusted("mail");
    }
}

// A CA record that shares the subject and key of the removed one keeps
// their CRL, which still applies; the CRL goes with the last of them.
TEST_F(Crl, ACrlStaysWhileAnotherCaSharesItsKey) {
    // The same CA issued again: its subject and key, another serial.
    X509Ptr again(X509_dup(ca_.cert.get()));
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(again.get()), 2), 1);
    install("ca-again", write_pem("ca-again", sign_to_pem(again.get(), ca_.key.get())), true);
    const std::string crl = make_crl(ca_, {0x2001}, 1);
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", crl)}).status, 0);
    const std::optional<std::string> record = read_file(kCrlRecord);

    Result run = certstore({"remove", "ca"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "removed 'ca': registry entry, properties, " + kStore + "/ca.pem\n");
    EXPECT_EQ(read_file(kCrlFile), crl);
    EXPECT_EQ(read_file(kCrlRecord), record);
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_THAT(run.out, HasSubstr("certificate revoked"));
    run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, Not(HasSubstr("crl-unverified"))) << run;

    run = certstore({"remove", "ca-again"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.out, HasSubstr("removed the CRL of 'ca-again' from " + kCrlFile + "\n"));
    EXPECT_FALSE(exists(kCrlFile));
    EXPECT_FALSE(exists(kCrlRecord));
}

// A CA replaced by a certificate of its subject with a new key, or made a
// "cert", takes the CRL of its old key along in the same transaction, as a
// remove does: the CRL file keeps the other CAs' CRLs (or goes with its
// record), the CA folder loses the CRL's name, and check and verify trust
// what is left.
TEST_F(Crl, ReplacingACaWithANewKeyTakesTheCrlOfTheOldKeyAlong) {
    const Made other = make_cert(with_key_ids(ca_recipe("Other CA", 3)));
    const std::string others_crl = make_crl(other, {}, 1);
    // ca's subject: a CA with another key, and a leaf (input files, which
    // each SetUp() clears).
    const std::string rekeyed = kInputs + "/rekeyed.pem";
    const std::string leaf = kInputs + "/leaf.pem";
    const struct {
        const char *name;
        std::vector<std::string> command;
        bool beside;        // other's CRL is in the CRL file too
        const char *type;   // of "ca" after the replace
        std::size_t names;  // that the CA folder loses
    } cases[] = {
        {"a new key, the last CRL", {"replace", "ca", rekeyed}, false, "ca", 1},
        {"a new key, beside another CA's CRL", {"replace", "ca", rekeyed}, true, "ca", 1},
        {"made a cert, beside another CA's CRL",
         {"replace", "ca", leaf, "--cert"},
         true,
         "cert",
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        certtest::wipe_store();
        SetUp();
        write_pem("rekeyed", make_cert(with_key_ids(ca_recipe("Example Root CA", 4))).pem);
        CertRecipe as_leaf = leaf_recipe(0x2005, "Example Root CA");
        as_leaf.not_after = "21001231235959Z";  // no warning of an earlier end
        write_pem("leaf", make_cert(as_leaf).pem);
        install("other", write_pem("other", other.pem), true);
        install("mail", write_pem("mail", make_cert(leaf_recipe(0x3001, "mail"), &other).pem));
        ASSERT_EQ(certstore({"crl", "install", crl_input("crl", make_crl(ca_, {}, 1))}).status, 0);
        if (c.beside) {
            ASSERT_EQ(certstore({"crl", "install", crl_input("others", others_crl)}).status, 0);
        }
        const std::size_t names = list_dir(kCaDir).size();
        const Result run = certstore(c.command);
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.out, "replaced 'ca' (" + std::string(c.type) + ", CN=Example Root CA) in " +
                               kStore + "/ca.pem\nremoved the CRL of 'ca' from " + kCrlFile + "\n");
        EXPECT_EQ(run.err, "");
        expect_crl_file(c.beside ? std::optional<std::string>(others_crl) : std::nullopt);
        EXPECT_EQ(list_dir(kCaDir).size(), names - c.names);
        expect_crls_trusted("mail");
    }
}

// A CA renewed with its key (the same subject and key, another serial and
// validity) keeps its CRL, which still applies to what the key issued; a
// CRL file that cannot be trusted as it is stays as it is when the key
// changes, with the warning that remove gives.
TEST_F(Crl, ReplacingACaWithItsOwnKeyKeepsTheCrl) {
    X509Ptr renewed(X509_dup(ca_.cert.get()));
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(renewed.get()), 2), 1);
    ASSERT_TRUE(ASN1_TIME_set_string(X509_getm_notAfter(renewed.get()), "21001231235959Z"));
    const std::string crl = make_crl(ca_, {0x2001}, 1);
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", crl)}).status, 0);
    const std::optional<std::string> record = read_file(kCrlRecord);
    const std::vector<std::string> names = list_dir(kCaDir);

    Result run = certstore(
        {"replace", "ca", write_pem("renewed", sign_to_pem(renewed.get(), ca_.key.get()))});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "replaced 'ca' (ca, CN=Example Root CA) in " + kStore + "/ca.pem\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(kCrlFile), crl);
    EXPECT_EQ(read_file(kCrlRecord), record);
    EXPECT_EQ(list_dir(kCaDir), names);
    run = certstore({"verify", "web"});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_THAT(run.out, HasSubstr("certificate revoked"));
    run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, Not(HasSubstr("crl-unverified"))) << run;

    write_file(kCrlFile, "garbage\n");
    run = certstore(
        {"replace", "ca",
         write_pem("rekeyed", make_cert(with_key_ids(ca_recipe("Example Root CA", 4))).pem)});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "replaced 'ca' (ca, CN=Example Root CA) in " + kStore + "/ca.pem\n");
    EXPECT_THAT(run.err,
                HasSubstr("certstore: warning: replace 'ca': kept the CRL file as it is: '" +
                          kCrlFile + "' is not the CRL file that certstore wrote"));
    EXPECT_EQ(read_file(kCrlFile), "garbage\n");
    EXPECT_EQ(read_file(kCrlRecord), record);
}

// A CRL file that cannot be trusted as it is (here: not the recorded one)
// is not rewritten by a remove, which still removes the CA and says why
// the file stayed; check keeps naming the file's damage and its mend.
TEST_F(Crl, RemoveKeepsACrlFileThatIsNotTrustedAsItIs) {
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", make_crl(ca_, {}, 1))}).status, 0);
    write_file(kCrlFile, "garbage\n");
    const std::optional<std::string> record = read_file(kCrlRecord);
    Result run = certstore({"remove", "ca"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "removed 'ca': registry entry, properties, " + kStore + "/ca.pem\n");
    EXPECT_THAT(run.err,
                HasSubstr("certstore: warning: remove 'ca': kept the CRL file as it is: '" +
                          kCrlFile + "' is not the CRL file that certstore wrote"));
    EXPECT_EQ(registered("ca"), "");
    EXPECT_EQ(read_file(kCrlFile), "garbage\n");
    EXPECT_EQ(read_file(kCrlRecord), record);
    run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, HasSubstr("damage bad-crl-file:"));
}

// A journal changes the CRL file only as certstore writes one: a step of
// the file that the command never takes, a file of the CRL folder beside
// it, or a record step without a step of the file, leaves the journal
// unsettled (nothing changed, the journal dropped); a replace whose
// contents settling cannot derive from the store is not made up, and its
// journal stays for a person.
TEST_F(Crl, AJournalChangesTheCrlFileOnlyAsCertstoreWritesIt) {
    const std::string crl = make_crl(ca_, {}, 1);
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", crl)}).status, 0);
    const std::optional<std::string> record = read_file(kCrlRecord);
    const std::string journal = "/etc/certs/mgmt/certstore.journal";
    const std::string other = kCrlDir + "/other.pem";
    const auto text = [](const char *command, const char *no_return, const std::string &steps) {
        return std::string("certstore-journal 2\ncommand=") + command +
               "\nid=x\nno-return=" + no_return + "\n" + steps;
    };
    const std::string file_step = " path=" + kCrlFile + " sha256=" + sha256_hex(crl) + "\n";
    const struct {
        const char *name;
        std::string journal;
        std::string left;
    } cases[] = {
        {"a remove that would undo a created CRL file",
         text("remove", "end", "step=create-file" + file_step + "step=record-crl-file\n"),
         "'" + kCrlFile + "': a remove does not make it"},
        {"a replace that would undo a created CRL file",
         text("replace", "end", "step=create-file" + file_step + "step=record-crl-file\n"),
         "'" + kCrlFile + "': a replace does not make it"},
        {"an install that would remove the CRL file",
         text("install", "0", "step=remove-file" + file_step),
         "'" + kCrlFile + "': it is not in the store folder"},
        {"a remove of another file of the CRL folder",
         text("remove", "0",
              "step=remove-file path=" + other + " sha256=" + sha256_hex("mine") + "\n"),
         "'" + other + "': it is not in the store folder"},
        {"a record step without a step of the CRL file",
         text("remove", "0", "step=record-crl-file\n"),
         "'" + kCrlRecord + "': the journal changes no CRL file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(other, "mine");
        write_file(journal, c.journal, 0600);
        const Result run = certstore({"list"});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_THAT(run.err, HasSubstr("unsettled, its journal removed: " + c.left)) << run;
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(read_file(kCrlFile), crl);
        EXPECT_EQ(read_file(kCrlRecord), record);
        EXPECT_EQ(read_file(other), "mine");
    }

    write_file(journal,
               text("remove", "0",
                    "step=replace-file path=" + kCrlFile + " sha256=" + std::string(64, '0') +
                        " old-sha256=" + sha256_hex(crl) + "\nstep=record-crl-file\n"),
               0600);
    const Result run = certstore({"list"});
    EXPECT_THAT(run.err, HasSubstr("cannot finish the step replace-file of 'x': '" + kCrlFile +
                                   "' without the CRLs that no CA of the store signs is not the "
                                   "file that the journal names"))
        << run;
    EXPECT_TRUE(exists(journal));
    EXPECT_EQ(read_file(kCrlFile), crl);
    EXPECT_EQ(read_file(kCrlRecord), record);
    EXPECT_EQ(
        certstore({"install", "new", write_pem("new", make_cert(leaf_recipe(9, "n")).pem)}).status,
        1);
}

// A CRL file that an older certstore wrote has no record: it is still
// applied, check says so, and a crl install of its CRL records it.
TEST_F(Crl, ACrlFileWithoutARecordIsAppliedAndRecordedByTheNextInstall) {
    const std::string crl = make_crl(ca_, {0x2001}, 1);
    write_file(kCrlFile, crl);
    ASSERT_EQ(certstore({"rehash"}).status, 0);
    EXPECT_EQ(certstore({"verify", "web"}).status, 5);
    Result run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, HasSubstr("warning crl-unrecorded: (no id), file '" + kCrlFile + "'"));
    run = certstore({"crl", "install", crl_input("same", crl)});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(kCrlFile), crl);
    EXPECT_EQ(read_file(kCrlRecord), sha256_hex(crl) + "  " + kCrlFile + "\n");
    run = certstore({"check", "--expiring", "0"});
    EXPECT_THAT(run.out, Not(HasSubstr("crl-unrecorded"))) << run;
    // Recorded: the same CRL again changes nothing.
    run = certstore({"crl", "install", crl_input("same", crl)});
    EXPECT_EQ(run.out, "the CRL of 'ca' is installed already\n");
}

// Once any CRL is installed, clients that check CRLs refuse the leaves of a
// CA without one: check warns of each such CA that issued a certificate.
TEST_F(Crl, CheckWarnsOfACaThatIssuedACertificateButHasNoCrl) {
    const Made other = make_cert(ca_recipe("Other CA", 3));
    install("other", write_pem("other", other.pem), true);
    const Made idle = make_cert(ca_recipe("Idle CA", 4));
    install("idle", write_pem("idle", idle.pem), true);
    install("mail", write_pem("mail", make_cert(leaf_recipe(0x3001, "mail"), &other).pem));
    Result run = certstore({"check", "--expiring", "0"});
    EXPECT_EQ(run.status, 0) << run;  // no CRL at all: nothing to say
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", make_crl(ca_, {}, 1))}).status, 0);
    run = certstore({"check", "--expiring", "0", "--json"});
    EXPECT_EQ(run.status, 2) << run;
    Parser parsed = parse_json(run.out);
    JsonArray *findings = json_object_get_array_member(
        json_node_get_object(json_parser_get_root(parsed.get())), "findings");
    ASSERT_EQ(json_array_get_length(findings), 1u) << run.out;
    JsonObject *finding = json_array_get_object_element(findings, 0);
    EXPECT_EQ(member(finding, "kind"), "crl-missing");
    EXPECT_EQ(member(finding, "severity"), "warning");
    EXPECT_EQ(member(finding, "id"), "other");
    EXPECT_EQ(member(finding, "file"), kStore + "/other.pem");
    EXPECT_THAT(member(finding, "mend"), HasSubstr("certstore crl install"));
    EXPECT_EQ(certstore({"verify", "mail"}).out,
              "invalid: mail: unable to get certificate CRL (depth 0: mail)\n");
}

// verify reports every error: the certificate's own first, then the CRLs'.
TEST_F(Crl, VerifyReportsTheCertificatesOwnFaultBeforeTheCrls) {
    ASSERT_EQ(certstore({"crl", "install", crl_input("crl", make_crl(ca_, {}, 1))}).status, 0);
    // Past the CRL's next update (a week) and the leaf's not after (30 days).
    const std::string at = time_in_days(60).substr(0, 8);
    const std::string date = at.substr(0, 4) + "-" + at.substr(4, 2) + "-" + at.substr(6, 2);
    Result run = certstore({"verify", "web", "--at", date});
    EXPECT_EQ(run.status, 5) << run;
    EXPECT_EQ(run.out, "invalid: web: certificate has expired (depth 0: web)\n"
                       "  also: web: CRL has expired (depth 0: web)\n");
    run = certstore({"verify", "web", "--at", date, "--json"});
    Parser parsed = parse_json(run.out);
    JsonObject *object = json_node_get_object(json_parser_get_root(parsed.get()));
    EXPECT_EQ(member(json_object_get_object_member(object, "error"), "reason"),
              "certificate has expired");
    JsonArray *errors = json_object_get_array_member(object, "errors");
    ASSERT_EQ(json_array_get_length(errors), 2u);
    EXPECT_EQ(member(json_array_get_object_element(errors, 1), "reason"), "CRL has expired");
}

// A journal of a crl install as certstore wrote it before the CRL file had
// a record (no record-crl-file step) is settled as before: finished once
// the file is in place, undone before.
TEST_F(Crl, AnInterruptedCrlInstallOfAnOlderJournalIsSettled) {
    const std::string crl = make_crl(ca_, {0x2001}, 1);
    const std::string journal = "/etc/certs/mgmt/certstore.journal";
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "the file in place" : "the file not yet written");
        unlink(kCrlFile.c_str());
        if (in_place) {
            write_file(kCrlFile, crl);
        }
        write_file(journal,
                   "certstore-journal 2\ncommand=crl-install\nid=ca\nno-return=1\n"
                   "step=create-file path=" +
                       kCrlFile + " sha256=" + sha256_hex(crl) + "\nstep=sync-ca-folder\n",
                   0600);
        const Result run = certstore({"verify", "web"});
        EXPECT_EQ(run.status, in_place ? 5 : 0) << run;
        EXPECT_THAT(run.err, HasSubstr(in_place ? "finished an interrupted crl-install of 'ca'"
                                                : "undid an interrupted crl-install of 'ca'"));
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(exists(kCrlFile), in_place);
        EXPECT_FALSE(exists(kCrlRecord));
    }
}

}  // namespace
