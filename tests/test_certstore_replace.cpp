// SPDX-License-Identifier: MIT
// certstore replace, end to end: a renewal under the same id and file
// name, what it refuses (changing nothing), and what it warns of.  Its
// kills, power losses and durable writes are in test_certstore_txn.cpp.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"

#include <sys/stat.h>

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
        install("ca", cert_file("ca", with_serial(0x11, "Example CA")), true);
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
    const struct {
        const char *name;
        const char *id;
        std::vector<std::string> options;
        const char *type;
    } cases[] = {
        {"a ca stays a ca", "ca", {}, "ca"},
        {"--cert makes a ca a cert", "ca", {"--cert"}, "cert"},
        {"--ca makes a cert a ca", "web", {"--ca"}, "ca"},
    };
    long serial = 0x30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"replace", c.id, renewed(serial++)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result run = certstore(args);
        ASSERT_EQ(run.status, 0) << run;
        EXPECT_EQ(stored_record(c.id)["type"], c.type);
    }
    const Result both = certstore({"replace", "web", renewed(serial), "--ca", "--cert"});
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
        {"a certificate installed under another id", {"replace", "web", kInputs + "/ca.pem"}, 8,
         "already installed as 'ca'"},
        {"the certificate the id holds", {"replace", "web", web_pem}, 0,
         "'web' already holds this certificate\n"},
        {"the certificate the id holds, as another type", {"replace", "web", web_pem, "--ca"}, 1,
         "holds this certificate already, as type 'cert'"},
        {"input that is not a certificate", {"replace", "web", kInputs + "/garbage.pem"}, 1,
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
        {"into the secure element", renewed(0x51, "20990101000000Z", true),
         {"certstore: warning: replace 'web': the key engine changes from none (the key is not "
          "in the secure element) to e4sss (secure element)"}},
        {"out of it, ending earlier", renewed(0x52, "20980101000000Z"),
         {"certstore: warning: replace 'web': the key engine changes from e4sss (secure "
          "element) to none (the key is not in the secure element)",
          "certstore: warning: replace 'web': the new certificate expires earlier (not after "
          "2098-01-01T00:00:00Z) than the one it replaces (not after 2099-01-01T00:00:00Z)"
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result run = certstore({"replace", "web", c.file});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(lines(run.err), c.warnings) << run;
    }
}

}  // namespace
