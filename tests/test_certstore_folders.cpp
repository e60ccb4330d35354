// SPDX-License-Identifier: MIT
// The folders that certstore trusts, as an attacker would test them: a
// store whose folders another user could change is refused before anything
// is read or written, a root link that the library's rule allows is
// followed, and an output file is never written through a link that
// another user put on its way, also when it appears between two runs or
// during one.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

constexpr uid_t kOther = 65534;
const std::string kOutside = kInputs + "/outside";

std::map<std::string, std::string> everything() {
    std::map<std::string, std::string> out;
    describe(kCertRoot, &out);
    describe(kOutside, &out);
    return out;
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A store with a CA, a certificate it revoked, one it did not, and the CRL.
class StoreFolders : public Certstore {
protected:
    void SetUp() override {
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        ca_ = make_cert(ca_recipe("Folder CA"));
        const Made revoked = make_cert(leaf_recipe(0x2002, "revoked.example"), &ca_);
        const Made kept = make_cert(leaf_recipe(0x2003, "kept.example"), &ca_);
        install("ca", write_pem("ca", ca_.pem), true);
        install("revoked", write_pem("revoked", revoked.pem));
        kept_ = write_pem("kept", kept.pem);
        crl_ = kInputs + "/crl.pem";
        write_file(crl_, make_crl(ca_, {0x2002}, 1));
        newer_crl_ = kInputs + "/newer-crl.pem";
        write_file(newer_crl_, make_crl(ca_, {0x2002}, 2));
        const Result crl = certstore({"crl", "install", crl_});
        ASSERT_EQ(crl.status, 0) << crl;
        ASSERT_EQ(mkdir(kOutside.c_str(), 0755), 0);
    }

    // Moves folder out of the store to kOutside and puts a link of root's
    // to it in its place; the folder's new path.
    std::string move_behind_link(const std::string &folder) {
        const std::string moved = kOutside + "/" + base_name(folder);
        EXPECT_EQ(rename(folder.c_str(), moved.c_str()), 0) << folder;
        EXPECT_EQ(symlink(moved.c_str(), folder.c_str()), 0) << folder;
        return moved;
    }

    Made ca_;
    std::string kept_;
    std::string crl_;
    std::string newer_crl_;
};

struct StoreFolder {
    std::string path;
    const char *label;
};

const StoreFolder kFolders[] = {
    {kCertRoot, "the certificate root"}, {kCertRoot + "/mgmt", "the folder"},
    {kStoreDir, "the store folder"},     {kConfDir, "the configuration folder"},
    {kCrlDir, "the CRL folder"},         {kCaDir, "the CA folder"},
};

// Each way another user could change a folder of the store, at every
// folder: every command, reader or changer, exits 1 with a message that
// names the folder and what is wrong, and nothing changes, inside the store
// or where a link leads.  A revoked certificate never verifies.
TEST_F(StoreFolders, AFolderThatAnotherUserCouldChangeIsRefusedByEveryCommand) {
    enum How {
        kLinkOfAnother,
        kRootLinkToAnothersFolder,
        kAnothersFolder,
        kWorldWritable,
        kGroupWritable,
        kStickyWorldWritable
    };
    const std::vector<std::vector<std::string>> commands = {
        {"init"},
        {"list"},
        {"check"},
        {"verify", "revoked"},
        {"install", "kept", kept_},
        {"remove", "revoked"},
        {"rehash"},
        {"crl", "install", newer_crl_},
        {"export", "--ca-bundle", "--output", kInputs + "/bundle.pem"},
    };
    for (const StoreFolder &folder : kFolders) {
        for (How how : {kLinkOfAnother, kRootLinkToAnothersFolder, kAnothersFolder, kWorldWritable,
                        kGroupWritable, kStickyWorldWritable}) {
            // The certificate root may be sticky (a tmpfs's root): it holds
            // no file of the tool's.
            if (how == kStickyWorldWritable && folder.path == kCertRoot) {
                continue;
            }
            SCOPED_TRACE(folder.path + ", case " + std::to_string(how));
            std::string moved;
            std::string why;
            switch (how) {
            case kLinkOfAnother:
                moved = move_behind_link(folder.path);
                ASSERT_EQ(lchown(folder.path.c_str(), kOther, kOther), 0);
                why = "the symbolic link '" + folder.path + "' is owned by uid 65534, not by root";
                break;
            case kRootLinkToAnothersFolder:
                moved = move_behind_link(folder.path);
                ASSERT_EQ(chown(moved.c_str(), kOther, kOther), 0);
                why = "the folder '" + moved + "' is owned by uid 65534, not by root";
                break;
            case kAnothersFolder:
                ASSERT_EQ(chown(folder.path.c_str(), kOther, kOther), 0);
                why = "the folder '" + folder.path + "' is owned by uid 65534, not by root";
                break;
            case kWorldWritable:
                ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
                why = "the folder '" + folder.path + "' can be written by others (mode 0777)";
                break;
            case kGroupWritable:
                ASSERT_EQ(chmod(folder.path.c_str(), 0775), 0);
                why = "the folder '" + folder.path + "' can be written by others (mode 0775)";
                break;
            case kStickyWorldWritable:
                // Sticky, but anyone may add a name: in the CA folder one
                // that every OpenSSL client trusts.
                ASSERT_EQ(chmod(folder.path.c_str(), 01777), 0);
                why = "the folder '" + folder.path + "' can be written by others (mode 1777)";
                break;
            }
            const std::string message = std::string("certstore: refusing ") + folder.label + " '" +
                                        folder.path + "': " + why +
                                        "; another user could change what it holds\n";
            const auto before = everything();
            for (const std::vector<std::string> &command : commands) {
                const Result run = certstore(command);
                EXPECT_EQ(run.status, 1) << command[0] << ": " << run;
                EXPECT_EQ(run.err, message) << command[0];
                EXPECT_EQ(run.out, "") << command[0];
            }
            // The monitor learns that the check could not be made.
            const std::string metrics = kInputs + "/check.prom";
            const Result check = certstore({"check", "--metrics-file", metrics});
            EXPECT_EQ(check.status, 1) << check;
            EXPECT_EQ(check.err, message);
            EXPECT_THAT(read_file(metrics).value_or(""),
                        HasSubstr("\ncertstore_check_success 0\n"));
            ASSERT_EQ(unlink(metrics.c_str()), 0);
            EXPECT_EQ(everything(), before);
            EXPECT_FALSE(exists(kInputs + "/bundle.pem"));
            // Put the store back as it was.
            if (!moved.empty()) {
                ASSERT_EQ(unlink(folder.path.c_str()), 0);
                ASSERT_EQ(rename(moved.c_str(), folder.path.c_str()), 0);
            }
            ASSERT_EQ(chown(folder.path.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
            ASSERT_EQ(certstore({"verify", "revoked"}).status, 5);
        }
    }
}

// A link of root's in a folder of root's is followed, at every folder of
// the store, as the image's own links are: every command works through it,
// the CRL there still revokes, and the CA folder's names lead to the CAs
// for OpenSSL's -CApath (by absolute path where the CA folder itself is the
// link).  A certificate root that everyone may write but sticky (a tmpfs's
// root) is trusted: no one can move or remove what is not theirs in it.
TEST_F(StoreFolders, RootLinksOfTheImageAndStickyFoldersAreFollowed) {
    for (const StoreFolder &folder : kFolders) {
        SCOPED_TRACE(folder.path);
        const std::string moved = move_behind_link(folder.path);
        const Result rehash = certstore({"rehash"});
        EXPECT_EQ(rehash.status, 0) << rehash;
        EXPECT_EQ(certstore({"install", "kept", kept_}).status, 0);
        const Result listed = certstore({"list"});
        EXPECT_EQ(listed.status, 0) << listed;
        EXPECT_THAT(listed.out, HasSubstr("kept.example"));
        EXPECT_EQ(certstore({"crl", "install", newer_crl_}).status, 0);
        EXPECT_EQ(certstore({"verify", "revoked"}).status, 5);
        EXPECT_EQ(certstore({"verify", "kept"}).status, 0);
        const Result checked = certstore({"check"});
        EXPECT_NE(checked.status, 1) << checked;
        EXPECT_THAT(checked.out, Not(HasSubstr("ca-name"))) << checked;

        // Back in place: the names are mended to the relative form.
        EXPECT_EQ(certstore({"remove", "kept"}).status, 0);
        ASSERT_EQ(unlink(folder.path.c_str()), 0);
        ASSERT_EQ(rename(moved.c_str(), folder.path.c_str()), 0);
        const Result mended = certstore({"check", "--repair"});
        EXPECT_NE(mended.status, 1) << mended;
        const Result clean = certstore({"check"});
        EXPECT_THAT(clean.out, Not(HasSubstr("ca-name"))) << clean;
    }
    ASSERT_EQ(chmod(kCertRoot.c_str(), 01777), 0);
    EXPECT_EQ(certstore({"install", "kept", kept_}).status, 0);
    EXPECT_EQ(certstore({"verify", "revoked"}).status, 5);
}

// An output file (check --metrics-file, export --output) in a folder that
// another user owns: writing there is theirs to allow, but once they turn
// a folder on the way into a link (here to /etc, where root keeps a
// secret), the next run refuses the path and writes nothing anywhere.
TEST_F(StoreFolders, AnOutputPathThatAnotherUserTurnsIntoALinkIsRefused) {
    const std::string user = kInputs + "/user";
    const std::string victim = "/etc/victim";
    const std::string file = user + "/prom/victim";
    const std::vector<std::vector<std::string>> commands = {
        {"check", "--metrics-file", file},
        {"export", "--ca-bundle", "--output", file},
        {"export", "kept", "--output", file},
    };
    install("kept", kept_);
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        ASSERT_TRUE(certutil_private_etc::remove_tree(user.c_str()));
        ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((user + "/prom").c_str(), 0755), 0);
        ASSERT_EQ(chown(user.c_str(), kOther, kOther), 0);
        ASSERT_EQ(chown((user + "/prom").c_str(), kOther, kOther), 0);
        write_file(victim, "root's secret\n");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

        const Result first = certstore(command);
        EXPECT_NE(first.status, 1) << first;
        EXPECT_TRUE(exists(file));
        // What the user can do in a folder of theirs: swap prom for a link.
        ASSERT_EQ(rename((user + "/prom").c_str(), (user + "/old").c_str()), 0);
        ASSERT_EQ(symlink("/etc", (user + "/prom").c_str()), 0);
        ASSERT_EQ(lchown((user + "/prom").c_str(), kOther, kOther), 0);

        const Result second = certstore(command);
        EXPECT_EQ(second.status, 1) << second;
        EXPECT_THAT(second.err, HasSubstr("refusing the output file '" + file +
                                          "': the symbolic link '" + user +
                                          "/prom' is owned by uid 65534, not by root; another user "
                                          "could lead the write elsewhere\n"));
        EXPECT_EQ(read_file(victim), "root's secret\n");
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        for (const std::string &name : list_dir("/etc")) {
            EXPECT_NE(name.rfind(".certstore-", 0), 0u) << name;
        }
    }
    ASSERT_EQ(unlink(victim.c_str()), 0);
}

// An output file in one of the store's own folders, however the path gets
// there (directly, through "..", through a link of root's), is refused and
// nothing changes: it would replace the registry or the CRL file, or add a
// name to the CA folder that OpenSSL clients trust.  The certificate root
// holds none of the tool's files and takes one.
TEST_F(StoreFolders, AnOutputFileInAFolderOfTheStoreIsRefused) {
    ASSERT_EQ(symlink((kCertRoot + "/mgmt").c_str(), (kOutside + "/mgmt").c_str()), 0);
    for (const StoreFolder &folder : kFolders) {
        if (folder.path == kCertRoot) {
            continue;
        }
        const std::string name = base_name(folder.path);
        for (const std::string &file :
             {folder.path + "/certificates.conf", folder.path + "/../" + name + "/crl.pem",
              kOutside + "/mgmt/" + (name == "mgmt" ? "" : name + "/") + "x.0"}) {
            SCOPED_TRACE(file);
            const std::string message = "refusing the output file '" + file + "': it lies in " +
                                        folder.label + " '" + folder.path +
                                        "', whose files are the store's own\n";
            const auto before = everything();
            const Result exported = certstore({"export", "--ca-bundle", "--output", file});
            EXPECT_EQ(exported.status, 1) << exported;
            EXPECT_EQ(exported.err, "certstore: " + message);
            const Result checked = certstore({"check", "--metrics-file", file});
            EXPECT_EQ(checked.status, 1) << checked;
            EXPECT_EQ(checked.err, "certstore: " + message);
            EXPECT_EQ(everything(), before);
        }
    }
    const std::string bundle = kCertRoot + "/bundle.pem";
    const Result exported = certstore({"export", "--ca-bundle", "--output", bundle});
    EXPECT_EQ(exported.status, 0) << exported;
    EXPECT_EQ(read_file(bundle), read_file(kStoreDir + "/ca.pem"));
}

// A folder swapped for a link while the file is being written: the write
// acts on the folder it opened, so the file lands there (wherever the user
// moved it), never where the link leads.
TEST_F(StoreFolders, AFolderSwappedForALinkDuringTheWriteLeadsNowhere) {
    const std::string user = kInputs + "/user";
    const std::string elsewhere = kInputs + "/elsewhere";
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((user + "/prom").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    write_file(elsewhere + "/out.prom", "root's file\n");
    ASSERT_EQ(chown(user.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chown((user + "/prom").c_str(), kOther, kOther), 0);
    const std::string file = user + "/prom/out.prom";

    // The tool stops once the temporary file is whole, before its rename.
    Child child = start_tool(kCertstoreHooked, {"check", "--metrics-file", file},
                             {"CERTSTORE_TEST_STOP_AT=1"});
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(rename((user + "/prom").c_str(), (user + "/old").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (user + "/prom").c_str()), 0);
    ASSERT_EQ(lchown((user + "/prom").c_str(), kOther, kOther), 0);
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    const Result run = finish(child);
    EXPECT_NE(run.status, 1) << run;

    EXPECT_EQ(read_file(elsewhere + "/out.prom"), "root's file\n");
    EXPECT_EQ(list_dir(elsewhere), std::vector<std::string>{"out.prom"});
    EXPECT_THAT(read_file(user + "/old/out.prom").value_or(""),
                HasSubstr("certstore_check_success 1"));
    EXPECT_EQ(list_dir(user + "/old"), std::vector<std::string>{"out.prom"});
}

// Links on an output path that no other user could have put there are
// followed: a link of root's in root's folder, relative or absolute.  A
// path that names a folder, or one whose folder is missing, is refused.
TEST_F(StoreFolders, OutputPathsThroughRootLinksAreWritten) {
    const std::string real = kInputs + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), (kInputs + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("real", (kInputs + "/relative").c_str()), 0);
    for (const char *via : {"absolute", "relative"}) {
        SCOPED_TRACE(via);
        const std::string file = kInputs + "/" + via + "/bundle.pem";
        const Result run = certstore({"export", "--ca-bundle", "--output", file});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(read_file(real + "/bundle.pem"), ca_.pem);
        ASSERT_EQ(unlink((real + "/bundle.pem").c_str()), 0);
    }
    const struct {
        std::string output;
        std::string err;
    } refused[] = {
        {kInputs + "/absolute/",
         "certstore: '" + kInputs + "/absolute/' names a folder, not a file\n"},
        {kInputs + "/real/..", "certstore: '" + kInputs + "/real/..' names a folder, not a file\n"},
        {kInputs + "/missing/bundle.pem",
         "certstore: cannot open the folder " + kInputs + "/missing: No such file or directory\n"},
    };
    for (const auto &c : refused) {
        const Result run = certstore({"export", "--ca-bundle", "--output", c.output});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
