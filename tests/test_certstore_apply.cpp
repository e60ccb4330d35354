// SPDX-License-Identifier: MIT
// certstore apply MANIFEST: the store made to hold what a manifest lists, in
// one transaction, below --root DIR as an image build runs it.  Installs,
// replaces, keeps and prunes; every error of a manifest named with its line
// and nothing changed; a second apply writes nothing; two images from the
// same inputs are byte-identical; a kill at any step settles to the store
// before or after, also once the image has moved.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/private_etc.h"

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace certtest;

constexpr int kKilled = 128 + SIGKILL;
const std::string kImage = kInputs + "/image";
const std::string kManifest = kInputs + "/manifest";
const std::string kLockFile = "/etc/certs/mgmt/certstore.lock";

std::vector<std::string> below(const std::string &root, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--root", root};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Every entry below root, named relative to it, with its bytes, owner and
// mode; with stat too, its inode and times.  The store lock's file (it
// names its last holder) aside.
std::map<std::string, std::string> image_of(const std::string &root, bool with_stat = false) {
    std::map<std::string, std::string> full;
    describe(root, &full);
    std::map<std::string, std::string> out;
    for (auto &[path, what] : full) {
        std::string line = what;
        struct stat st {};
        if (with_stat && lstat(path.c_str(), &st) == 0) {
            line += " ino=" + std::to_string(st.st_ino) +
                    " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) +
                    " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
        }
        out[path.substr(root.size())] = line;
    }
    out.erase(kLockFile);
    // The folder that holds the lock file changes with it.
    out.erase("/etc/certs/mgmt");
    return out;
}

class Apply : public Certstore {
protected:
    void SetUp() override {
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        ca_ = make_cert(ca_recipe("Apply CA"));
        ca_file_ = write_pem("ca", ca_.pem);
        a_file_ = write_pem("a", make_cert(leaf_recipe(0x4001, "a.example"), &ca_).pem);
        a2_file_ = write_pem("a2", make_cert(leaf_recipe(0x4002, "a.example"), &ca_).pem);
        b_file_ = write_pem("b", make_cert(leaf_recipe(0x4003, "b.example"), &ca_).pem);
        c_file_ = write_pem("c", make_cert(leaf_recipe(0x4004, "c.example"), &ca_).pem);
        other_file_ = write_pem("o", make_cert(leaf_recipe(0x4005, "other.example"), &ca_).pem);
        other_ca_ = make_cert(ca_recipe("Other CA", 0x1002));
        other_ca_file_ = write_pem("ca2", other_ca_.pem);
        crl1_file_ = write_pem("crl1", make_crl(ca_, {0x4999}, 1));
        crl2_file_ = write_pem("crl2", make_crl(ca_, {0x4999, 0x4998}, 2));
        other_crl_file_ = write_pem("crl-other", make_crl(other_ca_, {}, 1));
    }

    // A fresh image at root with the store that init makes.
    static void fresh(const std::string &root) {
        ASSERT_TRUE(certutil_private_etc::remove_tree(root.c_str()));
        ASSERT_EQ(g_mkdir_with_parents(root.c_str(), 0755), 0);
        const Result init = certstore(below(root, {"init"}));
        ASSERT_EQ(init.status, 0) << init;
    }

    // The name of an input file relative to the manifest's folder.
    static std::string relative(const std::string &path) { return path.substr(kInputs.size() + 1); }

    std::string first_manifest() const {
        return "# the image's certificates\n"
               "ca ca " +
               relative(ca_file_) +
               "\n"
               "\n"
               "cert a " +
               a_file_ +
               "\n"
               "cert b " +
               relative(b_file_) + "   # a comment after a line\n";
    }
    // a renewed, b left out, c new, ca kept.
    std::string second_manifest() const {
        return "ca ca " + relative(ca_file_) + "\ncert a " + relative(a2_file_) + "\ncert c " +
               relative(c_file_) + "\n";
    }

    static Result apply(const std::string &root, const std::string &manifest,
                        const std::vector<std::string> &options = {}) {
        write_file(kManifest, manifest);
        std::vector<std::string> args = {"apply", kManifest};
        args.insert(args.end(), options.begin(), options.end());
        return certstore(below(root, args));
    }

    Made ca_, other_ca_;
    std::string ca_file_, a_file_, a2_file_, b_file_, c_file_, other_file_;
    std::string other_ca_file_, crl1_file_, crl2_file_, other_crl_file_;
};

const std::string kCrlFile = "/etc/certs/mgmt/crl/crl.pem";
const std::string kCrlRecord = "/etc/certs/mgmt/crl/crl.pem.sha256";

TEST_F(Apply, InstallsReplacesKeepsAndPrunes) {
    fresh(kImage);
    const Result first = apply(kImage, first_manifest());
    ASSERT_EQ(first.status, 0) << first;
    EXPECT_EQ(first.out, "install 'ca'\ninstall 'a'\ninstall 'b'\napplied " + kManifest +
                             ": 3 installed, 0 replaced, 0 removed, 0 kept\n");
    const Result check = certstore(below(kImage, {"check"}));
    EXPECT_NE(check.status, 3) << check;

    // Without --prune an id that the manifest leaves out stays.
    const auto before = image_of(kImage);
    const Result dry = apply(kImage, second_manifest(), {"--prune", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry;
    EXPECT_EQ(dry.out, "remove 'b'\nkeep 'ca'\nreplace 'a'\ninstall 'c'\ndry run of " + kManifest +
                           ": 1 installed, 1 replaced, 1 removed, 1 kept; nothing "
                           "changed\n");
    EXPECT_EQ(image_of(kImage), before);
    const Result kept = apply(kImage, second_manifest());
    ASSERT_EQ(kept.status, 0) << kept;
    EXPECT_EQ(kept.out, "keep 'ca'\nreplace 'a'\ninstall 'c'\napplied " + kManifest +
                            ": 1 installed, 1 replaced, 0 removed, 1 kept\n");
    EXPECT_TRUE(exists(kImage + "/etc/certs/mgmt/store/b.pem"));
    const Result pruned = apply(kImage, second_manifest(), {"--prune"});
    ASSERT_EQ(pruned.status, 0) << pruned;
    EXPECT_EQ(pruned.out, "remove 'b'\nkeep 'ca'\nkeep 'a'\nkeep 'c'\napplied " + kManifest +
                              ": 0 installed, 0 replaced, 1 removed, 3 kept\n");
    EXPECT_FALSE(exists(kImage + "/etc/certs/mgmt/store/b.pem"));
    EXPECT_EQ(read_file(kImage + "/etc/certs/mgmt/store/a.pem"), read_file(a2_file_));
    EXPECT_FALSE(exists(kImage + "/etc/certs/mgmt/certstore.journal"));
    EXPECT_FALSE(exists(kImage + "/etc/certs/mgmt/certstore.staged"));

    // A type change of the same certificate: its record is of the new type.
    const Result retyped =
        apply(kImage, "cert ca " + relative(ca_file_) + "\ncert a " + relative(a2_file_) +
                          "\ncert c " + relative(c_file_) + "\n");
    ASSERT_EQ(retyped.status, 0) << retyped;
    EXPECT_THAT(retyped.out, HasSubstr("replace 'ca'\n"));
    const Result shown = certstore(below(kImage, {"list"}));
    EXPECT_THAT(shown.out, ::testing::ContainsRegex("ca +cert +Apply CA"));
}

// --json gives the plan as a document (validated against the schema by the
// harness): dry or carried out, with a failure as the error document.
TEST_F(Apply, JsonGivesThePlan) {
    fresh(kImage);
    const Result dry = apply(kImage, first_manifest(), {"--dry-run", "--json"});
    ASSERT_EQ(dry.status, 0) << dry;
    Parser parser = parse_json(dry.out);
    JsonObject *plan = json_node_get_object(json_parser_get_root(parser.get()));
    EXPECT_EQ(member(plan, "dry_run"), "true");
    EXPECT_EQ(member(plan, "changed"), "false");
    JsonArray *ids = json_object_get_array_member(plan, "ids");
    ASSERT_EQ(json_array_get_length(ids), 3u);
    EXPECT_EQ(member(json_array_get_object_element(ids, 1), "id"), "a");
    EXPECT_EQ(member(json_array_get_object_element(ids, 1), "action"), "install");
    EXPECT_FALSE(exists(kImage + "/etc/certs/mgmt/store/a.pem"));
    const Result done = apply(kImage, first_manifest(), {"--json"});
    ASSERT_EQ(done.status, 0) << done;
    Parser applied = parse_json(done.out);
    JsonObject *counts = json_object_get_object_member(
        json_node_get_object(json_parser_get_root(applied.get())), "counts");
    EXPECT_EQ(json_object_get_int_member(counts, "install"), 3);
    const Result again = apply(kImage, first_manifest(), {"--json"});
    Parser kept = parse_json(again.out);
    EXPECT_EQ(member(json_node_get_object(json_parser_get_root(kept.get())), "changed"), "false");
    const Result wrong = apply(kImage, "cert a missing.pem\n", {"--json"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.out, HasSubstr("\"error\""));
}

// Every error of a manifest is named with its line, and nothing changes.
TEST_F(Apply, AManifestWithErrorsChangesNothing) {
    fresh(kImage);
    ASSERT_EQ(apply(kImage, first_manifest()).status, 0);
    const struct {
        const char *name;
        std::string manifest;
        std::vector<std::string> messages;  // each on its own line of stderr
        std::vector<std::string> options;
    } cases[] = {
        {"a missing file",
         "cert a " + a_file_ + "\ncert x missing.pem\n",
         {kManifest + ":2: "},
         {}},
        {"an id listed twice",
         "cert a " + a_file_ + "\ncert a " + c_file_ + "\n",
         {kManifest + ":2: the id 'a' is listed already on line 1"},
         {}},
        {"a line of no kind",
         "cert a " + a_file_ + "\nkey a " + a_file_ + "\n",
         {kManifest + ":2: a line is "},
         {}},
        {"a leaf as a CA", "ca x " + c_file_ + "\n", {kManifest + ":1: OpenSSL does not take"}, {}},
        {"the same certificate twice",
         "cert x " + c_file_ + "\ncert y " + c_file_ + "\n",
         {kManifest + ":2: the certificate of"},
         {}},
        {"another subject for an id",
         "cert a " + other_file_ + "\n",
         {kManifest + ":1: 'a': ", "allow-subject-change on its line allows that"},
         {}},
        {"a certificate of another id", "cert x " + a_file_ + "\n", {kManifest + ":1: 'x': "}, {}},
        {"two errors at once",
         "cert q missing.pem\n\ncert a " + a_file_ + "\ncert a " + a_file_ + "\n",
         {kManifest + ":1: ", kManifest + ":4: the id 'a'"},
         {}},
        {"a CRL that no CA of the result signs",
         "ca ca " + ca_file_ + "\ncrl " + other_crl_file_ + "\n",
         {kManifest + ":2: no CA of the result signs the CRL of"},
         {}},
        {"a CRL whose CA the prune takes away",
         "cert a " + a_file_ + "\ncrl " + crl1_file_ + "\n",
         {kManifest + ":2: no CA of the result signs"},
         {"--prune"}},
        {"two CRLs of one key",
         "ca ca " + ca_file_ + "\ncrl " + crl1_file_ + "\ncrl " + crl2_file_ + "\n",
         {kManifest + ":3: a CRL of the key of 'ca' is listed already on line 2"},
         {}},
        {"a CRL line of another form",
         "crl " + crl1_file_ + " " + crl2_file_ + "\n",
         {kManifest + ":1: a line is \"crl FILE\""},
         {}},
        {"a CRL file that holds none",
         "crl " + a_file_ + "\n",
         {kManifest + ":1: ", "holds no CRL"},
         {}},
    };
    const auto before = image_of(kImage, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result run = apply(kImage, c.manifest, c.options);
        EXPECT_EQ(run.status, 1) << run;
        for (const std::string &message : c.messages) {
            EXPECT_THAT(run.err, HasSubstr(message)) << run;
        }
        EXPECT_EQ(image_of(kImage, true), before);
    }
    // allow-subject-change lets the id take another subject.
    const Result renamed = apply(kImage, "ca ca " + ca_file_ + "\ncert a " + other_file_ +
                                             " allow-subject-change\ncert b " + b_file_ + "\n");
    EXPECT_EQ(renamed.status, 0) << renamed;
    EXPECT_EQ(read_file(kImage + "/etc/certs/mgmt/store/a.pem"), read_file(other_file_));
}

// A second apply of the same manifest writes nothing: every file and name
// of the store keeps its bytes, inode and times.
TEST_F(Apply, ASecondApplyWritesNothing) {
    fresh(kImage);
    ASSERT_EQ(apply(kImage, first_manifest()).status, 0);
    const auto before = image_of(kImage, true);
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--prune"}}) {
        const Result again = apply(kImage, first_manifest(), options);
        EXPECT_EQ(again.status, 0) << again;
        EXPECT_THAT(again.out, HasSubstr("0 installed, 0 replaced, 0 removed, 3 kept"));
        EXPECT_EQ(image_of(kImage, true), before);
    }
}

// crl lines make the CRL file of the result: installed, kept (nothing
// written), replaced by a newer one only, left alone without crl lines, and
// dropped with the CA that signs it.
TEST_F(Apply, CrlLinesMakeTheCrlFile) {
    fresh(kImage);
    const std::string with_crl1 = first_manifest() + "crl " + relative(crl1_file_) + "\n";
    const Result first = apply(kImage, with_crl1);
    ASSERT_EQ(first.status, 0) << first;
    EXPECT_THAT(first.out, HasSubstr("install the CRL of 'ca'\n"));
    EXPECT_THAT(first.out, HasSubstr("0 kept; CRLs: 1 installed, 0 replaced, 0 removed, 0 kept\n"));
    EXPECT_EQ(read_file(kImage + kCrlFile), read_file(crl1_file_));
    EXPECT_TRUE(exists(kImage + kCrlRecord));
    // No damage (a leaf's expiry may warn).
    const Result check = certstore(below(kImage, {"check"}));
    EXPECT_NE(check.status, 3) << check;

    const auto before = image_of(kImage, true);
    const Result again = apply(kImage, with_crl1);
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_THAT(again.out, HasSubstr("keep the CRL of 'ca'\n"));
    EXPECT_EQ(image_of(kImage, true), before);
    // Without crl lines the CRL file stays as it is.
    EXPECT_EQ(apply(kImage, first_manifest()).status, 0);
    EXPECT_EQ(image_of(kImage, true), before);

    const Result dry =
        apply(kImage, first_manifest() + "crl " + crl2_file_ + "\n", {"--dry-run", "--json"});
    ASSERT_EQ(dry.status, 0) << dry;
    Parser parser = parse_json(dry.out);
    JsonArray *crls = json_object_get_array_member(
        json_node_get_object(json_parser_get_root(parser.get())), "crls");
    ASSERT_EQ(json_array_get_length(crls), 1u);
    EXPECT_EQ(member(json_array_get_object_element(crls, 0), "action"), "replace");
    EXPECT_EQ(image_of(kImage, true), before);

    const Result newer = apply(kImage, first_manifest() + "crl " + crl2_file_ + "\n");
    ASSERT_EQ(newer.status, 0) << newer;
    EXPECT_THAT(newer.out, HasSubstr("replace the CRL of 'ca'\n"));
    EXPECT_EQ(read_file(kImage + kCrlFile), read_file(crl2_file_));
    const Result older = apply(kImage, with_crl1);
    EXPECT_EQ(older.status, 1) << older;
    EXPECT_THAT(older.err, HasSubstr(kManifest + ":6: the CRL of "));
    EXPECT_THAT(older.err, HasSubstr("is not newer than the installed CRL of 'ca'"));
    EXPECT_EQ(read_file(kImage + kCrlFile), read_file(crl2_file_));

    // The CA goes, and its CRL with it: the file with its last CRL.
    const Result pruned = apply(kImage, "cert a " + a_file_ + "\n", {"--prune"});
    ASSERT_EQ(pruned.status, 0) << pruned;
    EXPECT_THAT(pruned.out, HasSubstr("remove the CRL of 'ca'\n"));
    EXPECT_FALSE(exists(kImage + kCrlFile));
    EXPECT_FALSE(exists(kImage + kCrlRecord));
    const Result checked = certstore(below(kImage, {"check"}));
    EXPECT_NE(checked.status, 3) << checked;
}

// Two images from the same inputs are byte-identical, with no journal.
// No time of the build enters a file, whatever SOURCE_DATE_EPOCH says.
TEST_F(Apply, TwoImagesFromTheSameInputsAreIdentical) {
    const std::string other = kInputs + "/image2";
    const std::string manifest = first_manifest() + "ca ca2 " + other_ca_file_ + "\ncrl " +
                                 crl1_file_ + "\ncrl " + other_crl_file_ + "\n";
    write_file(kManifest, manifest);
    for (const auto &[root, epoch] :
         {std::pair<std::string, std::string>{kImage, "1"}, {other, "1700000000"}}) {
        fresh(root);
        const Result run =
            run_tool(kCertstore, below(root, {"apply", kManifest}), {"SOURCE_DATE_EPOCH=" + epoch});
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_FALSE(exists(root + "/etc/certs/mgmt/certstore.journal"));
    }
    EXPECT_TRUE(exists(kImage + kCrlFile));
    EXPECT_EQ(image_of(kImage), image_of(other));
}

// Below --root DIR, a message that names a file of the store names it below
// DIR, where the command found it, never as the device will name it.
TEST_F(Apply, MessagesBelowARootNameThePathsThere) {
    const std::string store = kImage + "/etc/certs/mgmt/store/";
    const struct {
        const char *name;
        std::function<void()> before;
        std::vector<std::string> args;
        std::string message;  // on stdout or stderr
    } cases[] = {
        {"install", [] {}, {"install", "web", c_file_}, "as " + store + "web.pem\n"},
        {"install over a file",
         [&] { write_file(store + "web.pem", "x"); },
         {"install", "web", c_file_},
         "'" + store + "web.pem' exists already"},
        {"remove", [] {}, {"remove", "a"}, "properties, " + store + "a.pem\n"},
        {"check",
         [&] { write_file(store + "stray.pem", "x"); },
         {"check"},
         "file '" + store + "stray.pem': no registry entry names this file; mend: rm -- " + store +
             "stray.pem"},
        {"check of staged contents",
         [] { ASSERT_EQ(mkdir((kImage + "/etc/certs/mgmt/certstore.staged").c_str(), 0700), 0); },
         {"check"},
         "file '" + kImage + "/etc/certs/mgmt/certstore.staged': contents staged"},
        {"apply over a file",
         [&] {
             write_file(store + "c.pem", "x");
             write_file(kManifest, "cert c " + c_file_ + "\n");
         },
         {"apply", kManifest},
         "'" + store + "c.pem' exists already"},
        {"crl install",
         [] {},
         {"crl", "install", crl1_file_},
         " in " + kImage + "/etc/certs/mgmt/crl/crl.pem\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh(kImage);
        ASSERT_EQ(apply(kImage, first_manifest()).status, 0);
        c.before();
        const Result run = certstore(below(kImage, c.args));
        const std::string said = run.out + run.err;
        EXPECT_THAT(said, HasSubstr(c.message)) << run;
        // Every path of the store that it names lies below the root.
        for (std::string::size_type at = said.find("/etc/certs/"); at != std::string::npos;
             at = said.find("/etc/certs/", at + 1)) {
            EXPECT_TRUE(at >= kImage.size() &&
                        said.compare(at - kImage.size(), kImage.size(), kImage) == 0)
                << run;
        }
    }
}

// Killed at any step, the next command settles the apply to the store
// before or the store the manifest asks for, also where the image has
// moved to another root in between.
TEST_F(Apply, AKillAtAnyStepSettlesToBeforeOrAfter) {
    const std::string moved = kInputs + "/moved";
    const auto ready = [&](const std::string &root) {
        fresh(root);
        ASSERT_EQ(apply(root, first_manifest() + "crl " + crl1_file_ + "\n").status, 0);
        write_file(kManifest, second_manifest() + "ca ca2 " + other_ca_file_ + "\ncrl " +
                                  crl2_file_ + "\ncrl " + other_crl_file_ + "\n");
    };
    const std::vector<std::string> command = {"apply", kManifest, "--prune"};
    ready(kImage);
    const auto before = image_of(kImage);
    const Result whole = run_tool(kCertstoreHooked, below(kImage, command));
    ASSERT_EQ(whole.status, 0) << whole;
    const auto after = image_of(kImage);
    ASSERT_NE(after, before);
    int steps = 0;
    for (int k = 1; k <= 80; ++k) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE("killed at step " + std::to_string(k) + (move ? ", moved" : ""));
            ASSERT_TRUE(certutil_private_etc::remove_tree(moved.c_str()));
            ready(kImage);
            const Result killed = run_tool(kCertstoreHooked, below(kImage, command),
                                           {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)});
            if (killed.status != kKilled) {
                EXPECT_EQ(killed.status, 0) << killed;
                steps = k - 1;
                break;
            }
            std::string root = kImage;
            if (move) {
                ASSERT_EQ(rename(kImage.c_str(), moved.c_str()), 0);
                root = moved;
            }
            const Result next = certstore(below(root, {"list"}));
            EXPECT_EQ(next.status, 0) << next;
            const auto settled = image_of(root);
            EXPECT_TRUE(settled == before || settled == after) << next;
            EXPECT_FALSE(exists(root + "/etc/certs/mgmt/certstore.journal"));
            EXPECT_FALSE(exists(root + "/etc/certs/mgmt/certstore.staged"));
        }
        if (steps != 0) {
            break;
        }
    }
    EXPECT_GE(steps, 10);
}

}  // namespace
