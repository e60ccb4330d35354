// SPDX-License-Identifier: MIT
// End-to-end tests of certstore's reading side: the health check and its
// repair, list and show, the certificate files it accepts, and write errors
// on its output.
#include "harness/certstore_tool.h"
#include "harness/harness.h"

#include "cert_util.h"
#include "fn_deleter.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

// ---- check's findings as its JSON gives them ------------------------------------

struct Found {
    // Where a finding belongs to no id or no file, the expectations below spell that field as the
    // text "(null)", so such a finding still compares as four plain strings.
    std::string severity, kind, id, file;
    // The message and the mend are left out of the comparison, so their wording can change without
    // touching the table of expected findings.
    bool operator==(const Found &o) const {
        return severity == o.severity && kind == o.kind && id == o.id && file == o.file;
    }
};

// gtest finds this operator through the argument's namespace and uses it to print mismatching
// findings; without it a failure would show raw object bytes.
std::ostream &operator<<(std::ostream &os, const Found &f) {
    return os << "{" << f.severity << " " << f.kind << " id=" << f.id << " file=" << f.file << "}";
}

// What one run of check --json gave, both raw and parsed. The raw run stays here so that a failing
// assertion can print the tool's whole output along with the parsed part.
struct Checked {
    Result run;
    std::string status;  // "ok", "warnings", "damage"
    std::vector<Found> findings;
    // Runs parallel to findings: mends[i] belongs to findings[i], because both get their element
    // in the same pass of the loop in check_json.
    std::vector<std::string> mends;
    std::vector<std::string> repaired;
};

// The list is taken by value because the command itself is put in front of it: {"--repair"}
// becomes check --json --repair. An empty list gives a plain check.
Checked check_json(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"check", "--json"});
    Checked checked;
    checked.run = certstore(args);
    Parser parser = parse_json(checked.run.out);
    JsonNode *root = json_parser_get_root(parser.get());
    // Output that is no JSON object is recorded as a failure, and the struct goes back with its
    // status and lists empty. ADD_FAILURE is used because the fatal ASSERT macros need a function
    // that returns void. The early return keeps the code below from reading members of a null
    // object.
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
        ADD_FAILURE() << checked.run;
        return checked;
    }
    JsonObject *object = json_node_get_object(root);
    checked.status = member(object, "status");
    JsonArray *findings = json_object_get_array_member(object, "findings");
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        JsonObject *f = json_array_get_object_element(findings, i);
        checked.findings.push_back(
            {member(f, "severity"), member(f, "kind"), member(f, "id"), member(f, "file")});
        // Pushed in the same pass as the finding above; skipping one of the two for some finding
        // would shift every later pair.
        checked.mends.push_back(member(f, "mend"));
        // The message is checked for presence alone and is not kept. Exact wording is tested on
        // the text form, in CheckLinesNameTheKindIdFileAndMend.
        EXPECT_THAT(member(f, "message"), Not(::testing::IsEmpty()));
    }
    JsonArray *repaired = json_object_get_array_member(object, "repaired");
    for (guint i = 0; i < json_array_get_length(repaired); ++i) {
        checked.repaired.emplace_back(json_array_get_string_element(repaired, i));
    }
    return checked;
}

// The file that the fixture's install of "good" leaves in the store. Many cases damage it, and
// findings about "good" are expected to carry this full path although the registry holds only the
// name good.pem.
const std::string kGood = "/etc/certs/mgmt/store/good.pem";

// An expected finding of the severity that makes check exit with 3, even when warnings stand
// beside it.
Found damage(const char *kind, const std::string &id, const std::string &file) {
    return {"damage", kind, id, file};
}
// An expected finding of the milder severity: with nothing worse in the store, check exits with 2.
Found warning(const char *kind, const std::string &id, const std::string &file) {
    return {"warning", kind, id, file};
}

// Replaces the first occurrence only. Callers therefore pass a text that is unique or whose first
// place is the one meant, with its newlines where a whole line has to match.
void replace_in_file(const std::string &path, const std::string &from, const std::string &to) {
    std::string text = read_file(path).value();
    const std::string::size_type at = text.find(from);
    // If the text is gone, say because the file's format changed, the test fails here instead of
    // running its check on a store that was never altered. The fatal assertion leaves this helper,
    // not the test that called it.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_file(path, text);
}

// Installs through the tool itself, so the registry, the properties and the file agree as after a
// real install. A failed install ends this helper and marks the test as failed, but the caller
// goes on.
void install(const std::string &id, const std::string &file) {
    const Result run = certstore({"install", id, file});
    ASSERT_EQ(run.status, 0) << run;
}
// Passes the id on as the name for cert_file too, then uses the overload above, so a test can go
// from a recipe to an installed certificate in one call.
void install(const std::string &id, const CertRecipe &recipe) {
    install(id, cert_file(id, recipe));
}

// A store with one sound certificate, "good", in its file good.pem.
class Store : public ::testing::Test {
protected:
    // The lambda is the whole recipe of the starting store: an init, then one install with serial
    // 1. Tests rely on "good" being the first entry and the only one, for instance when they pick
    // row 1 of a listing as their own certificate.
    void SetUp() override {
        kept_.make("good", [] {
            ASSERT_EQ(certstore({"init"}).status, 0);
            install("good", cert_file("good", with_serial(1, "good")));
        });
    }
    // Tests that go through a table also call this by hand, followed by SetUp, to give the next
    // case a fresh store.
    void TearDown() override { wipe_store(); }
    KeptStores kept_;
};

// ---- check --------------------------------------------------------------------------

struct DamageCase {
    // Doubles as a key: TheMendsThatCheckNamesMendTheStore picks its cases by this text, so a
    // renamed case must be renamed there as well.
    const char *name;
    // Runs on a fresh store holding "good" and brings in the trouble that the case is about.
    std::function<void()> prepare;
    // Options added to check, in its JSON form and in its text form alike.
    std::vector<std::string> args;
    // Compared in order, so this is also the order in which check must report.
    std::vector<Found> findings;
    // The expected exit status: 0 for no findings, 2 for warnings alone, 3 as soon as there is
    // damage.
    int status;
};

// Builds the table anew on each call. Dates that must lie ahead are reckoned from the present day,
// so the cases do not go stale, and the lambdas capture their recipes by value because these
// locals are gone by the time a case runs.
std::vector<DamageCase> damage_cases() {
    const std::string passwd = "/etc/passwd";
    CertRecipe expired = with_serial(7, "old");
    // A span that lies wholly in the past, so this certificate has expired whenever the test runs.
    expired.not_before = "20200101000000Z";
    expired.not_after = "20210101000000Z";
    CertRecipe soon = with_serial(8, "soon");
    // Ten days ahead: still valid, but inside the 11 days that its case passes to --expiring.
    soon.not_after = time_in_days(10);
    CertRecipe future = with_serial(9, "future");
    // Valid from five days ahead, so at the time of the test the certificate has not started yet.
    future.not_before = time_in_days(5);
    // One cause can give several findings: "good" taken out of the registry is reported once for
    // its record and once for its file, now an orphan. A certificate made a second time from the
    // recipe of "good" still counts as another one, hence file-mismatch although serial and name
    // are the same.
    return {
        {"a sound store", [] {}, {}, {}, 0},
        {"the library's temporary registry file, left by a stopped write",
         [] { write_file(kStore + "/.certificates.conf.tmp", "[Certificates]\n"); },
         {},
         {damage("leftover-file", "(null)", kStore + "/.certificates.conf.tmp")},
         3},
        {"registry entry without properties",
         [] {
             // The library writes the entry directly, since the tool's install would write the
             // properties as well.
             ASSERT_EQ(cert_util_add_cert_to_cnf("ghost", "ghost.pem"), 0);
             // The file has to exist, or check would add a missing-file finding for the entry, as
             // it does in CheckLinesNameTheKindIdFileAndMend.
             write_file(kStore + "/ghost.pem", make_cert(with_serial(2, "ghost")).pem);
         },
         {},
         {damage("missing-properties", "ghost", kStore + "/ghost.pem")},
         3},
        {"registry entry without its file",
         [] { unlink(kGood.c_str()); },
         {},
         {damage("missing-file", "good", kGood)},
         3},
        {"properties without a registry entry",
         [] { ASSERT_EQ(cert_util_remove_cert_from_cnf("good"), 0); },
         {},
         {damage("not-registered", "good", kGood), damage("orphan-file", "(null)", kGood)},
         3},
        {"properties that cannot be read whole",
         [] { drop_key("good", "signature"); },
         {},
         {damage("unreadable-record", "good", kGood)},
         3},
        {"file overwritten with garbage",
         [] { write_file(kGood, "garbage\n"); },
         {},
         {damage("bad-file", "good", kGood)},
         3},
        {"file replaced by another certificate",
         [] { write_file(kGood, make_cert(with_serial(1, "good")).pem); },
         {},
         {damage("file-mismatch", "good", kGood)},
         3},
        {"file holding two certificates",
         [] { write_file(kGood, read_file(kGood).value() + make_cert(CertRecipe()).pem); },
         {},
         {damage("bad-file", "good", kGood)},
         3},
        {"file replaced by a FIFO",
         [] {
             // The old file must go first, as mkfifo fails on a path that exists. A plain open of
             // a FIFO for reading blocks until somebody writes, and nobody does here, so the case
             // also shows that check gets past it without waiting.
             unlink(kGood.c_str());
             ASSERT_EQ(mkfifo(kGood.c_str(), 0644), 0);
         },
         {},
         {damage("bad-file", "good", kGood)},
         3},
        {"orphan file in the store folder",
         [] { write_file(kStore + "/stray.pem", "x"); },
         {},
         {damage("orphan-file", "(null)", kStore + "/stray.pem")},
         3},
        {"leftover temporary file of certstore",
         [] { write_file(kStore + "/.certstore-tmp-AbC123AbC123AbC1.part", "x"); },
         {},
         {damage("leftover-file", "(null)", kStore + "/.certstore-tmp-AbC123AbC123AbC1.part")},
         3},
        {"contents staged for an apply that stopped before its journal",
         [] {
             // The finding names the folder as a whole and not the file inside it, so one finding
             // is expected however much is staged.
             ASSERT_EQ(mkdir("/etc/certs/mgmt/certstore.staged", 0700), 0);
             write_file("/etc/certs/mgmt/certstore.staged/" + std::string(64, 'a'), "x");
         },
         {},
         {damage("leftover-staged", "(null)", "/etc/certs/mgmt/certstore.staged")},
         3},
        {"a user's file named like a temporary file",
         [] { write_file(kStore + "/.certstore-backup1", "x"); },
         {},
         {warning("temporary-look-alike", "(null)", kStore + "/.certstore-backup1")},
         2},
        {"entry pointing outside the store folder",
         [] { ASSERT_EQ(cert_util_add_cert_to_cnf("c5", "/etc/passwd"), 0); },
         {},
         {damage("missing-properties", "c5", passwd), damage("outside-store", "c5", passwd)},
         3},
        {"entry with an empty file name",
         [] { replace_in_file(kRegistry, "[Certificates]\n", "[Certificates]\nempty=\n"); },
         {},
         {damage("missing-properties", "empty", "(null)"),
          damage("empty-file-name", "empty", "(null)")},
         3},
        {"two ids on one file",
         [] { ASSERT_EQ(cert_util_add_cert_to_cnf("twin", "good.pem"), 0); },
         {},
         {damage("missing-properties", "twin", kGood), damage("shared-file", "twin", kGood)},
         3},
        {"type neither cert nor ca",
         [] { replace_in_file(kProperties, "type=cert\n", "type=server\n"); },
         {},
         {damage("bad-type", "good", kGood)},
         3},
        {"pem that does not parse",
         [] {
             // Written through the library because install would refuse such a text. The last
             // argument is the "pem" property, and it is the part that must fail to parse.
             ASSERT_EQ(cert_util_set_properties("bad", "cert", "99", "3", nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, "not a certificate"),
                       0);
             // The entry and a sound file complete the record, so that bad-pem is the sole
             // finding; without them the record would also count as not registered.
             ASSERT_EQ(cert_util_add_cert_to_cnf("bad", "bad.pem"), 0);
             write_file(kStore + "/bad.pem", make_cert(with_serial(3, "bad")).pem);
         },
         {},
         {damage("bad-pem", "bad", kStore + "/bad.pem")},
         3},
        {"expired certificate",
         [expired] { install("old", expired); },
         {},
         {warning("expired", "old", kStore + "/old.pem")},
         2},
        {"certificate expiring within DAYS",
         [soon] { install("soon", soon); },
         {"--expiring", "11"},
         {warning("expiring", "soon", kStore + "/soon.pem")},
         2},
        {"certificate not valid yet",
         [future] { install("future", future); },
         {},
         {warning("not-yet-valid", "future", kStore + "/future.pem")},
         2},
        {"a ca that OpenSSL takes as no issuer",
         [] {
             // As an install --ca or a replace of an older certstore left it.
             replace_in_file(kProperties, "type=cert\n", "type=ca\n");
             // The type was changed behind the tool's back, so rehash runs before the check, and
             // the case then expects the warning and nothing else.
             ASSERT_EQ(certstore({"rehash"}).status, 0);
         },
         {},
         {warning("ca-not-issuer", "good", kGood)},
         2},
        {"damage, then a warning",
         [expired] {
             // Here the damage is listed before the warning, while in the last case the warning
             // comes first. The order follows the course of the check and not the severity, and
             // the two cases together pin that down.
             install("old", expired);
             write_file(kStore + "/.certstore-tmp-AbC123AbC123AbC1.part", "x");
         },
         {},
         {damage("leftover-file", "(null)", kStore + "/.certstore-tmp-AbC123AbC123AbC1.part"),
          warning("expired", "old", kStore + "/old.pem")},
         3},
        {"journal that cannot be read",
         [] { ASSERT_EQ(mkdir("/etc/certs/mgmt/certstore.journal", 0700), 0); },
         {},
         {damage("interrupted-transaction", "(null)", "/etc/certs/mgmt/certstore.journal")},
         3},
        {"record that contradicts its certificate",
         [] { replace_in_file(kProperties, "\ni_CN=Example CA\n", "\ni_CN=bank.example\n"); },
         {},
         {damage("record-mismatch", "good", kGood)},
         3},
        {"entry naming the registry itself",
         [] {
             // Put right behind the section's header, the entry becomes the first of the registry.
             // Its file name resolves to the registry's own path, which check must tell apart from
             // a certificate file that belongs to an id.
             replace_in_file(kRegistry, "[Certificates]\n",
                             "[Certificates]\nx=certificates.conf\n");
         },
         {},
         {damage("missing-properties", "x", kRegistry), damage("store-file", "x", kRegistry)},
         3},
        {"damage and a warning",
         [expired] {
             // Both severities at once: the status must be 3, not 2, although the warning is
             // listed first.
             install("old", expired);
             write_file(kStore + "/stray.pem", "x");
         },
         {},
         {warning("expired", "old", kStore + "/old.pem"),
          damage("orphan-file", "(null)", kStore + "/stray.pem")},
         3},
    };
}

TEST_F(Store, CheckFindsEveryKindOfDamageAndWarning) {
    // Fetched once for all cases. Each kind that turns up below has to occur in this text, so a
    // new kind cannot be added without a word in the help.
    const std::string help = certstore({"check", "--help"}).out;
    for (const DamageCase &c : damage_cases()) {
        SCOPED_TRACE(c.name);
        // A fatal assertion inside prepare ends the lambda only; the case then goes on and usually
        // fails on its findings too, under the name given to SCOPED_TRACE.
        c.prepare();
        const Checked checked = check_json(c.args);
        // ElementsAreArray compares order and number as well, so an extra finding fails the case
        // just as a missing one does.
        EXPECT_THAT(checked.findings, ElementsAreArray(c.findings)) << checked.run;
        for (const Found &found : checked.findings) {
            EXPECT_THAT(help, HasSubstr(found.kind)) << "check --help does not name it";
        }
        EXPECT_EQ(checked.run.status, c.status) << checked.run;
        // The status word in the JSON must agree with the exit status: 0 is "ok", 2 is "warnings"
        // and 3 is "damage".
        EXPECT_EQ(checked.status, c.status == 0 ? "ok" : c.status == 2 ? "warnings" : "damage");
        // Each mend has to be a command that can be pasted into a shell. The "--" behind rm keeps
        // a file name with a leading dash from being read as an option.
        for (const std::string &mend : checked.mends) {
            EXPECT_THAT(mend, ::testing::AnyOf(::testing::StartsWith("certstore "),
                                               ::testing::StartsWith("rm -- "),
                                               ::testing::StartsWith("rm -r -- ")));
        }
        // The text form gives the same findings, one line each, and the
        // same status.
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result text = certstore(args);
        EXPECT_EQ(text.status, c.status) << text;
        // One line per finding plus the closing summary: a sound store gives 1 line, and the case
        // of two ids on one file gives 3.
        EXPECT_EQ(lines(text.out).size(), c.findings.size() + 1) << text;
        // gtest calls these two once per test, not once per case, so the loop does it itself.
        // Ending on SetUp leaves a whole store for gtest's own TearDown after the last case.
        TearDown();
        SetUp();
    }
}

TEST_F(Store, CheckLinesNameTheKindIdFileAndMend) {
    // The id starts with a dash and holds a space, so the mend needs both "--" and quotes to be
    // usable. Neither a record nor ghost.pem exists, which gives two findings for the one entry.
    ASSERT_EQ(cert_util_add_cert_to_cnf("-ghost it", "ghost.pem"), 0);
    const Result run = certstore({"check"});
    EXPECT_EQ(run.status, 3) << run;
    // Compared as a whole, so this also fixes the order of the lines and the summary. It counts 2
    // certificates: "good" and the bare entry.
    EXPECT_EQ(run.out,
              "damage missing-properties: '-ghost it', file '/etc/certs/mgmt/store/ghost.pem': "
              "registered with file 'ghost.pem', but it has no properties; "
              "mend: certstore remove -- '-ghost it'\n"
              "damage missing-file: '-ghost it', file '/etc/certs/mgmt/store/ghost.pem': its "
              "registered file does not exist; mend: certstore remove -- '-ghost it' "
              "&& certstore install -- '-ghost it' CERT.pem\n"
              "2 certificates: 2 findings of damage, 0 warnings\n");
    EXPECT_EQ(run.err, "");
}

// What each finding says mends it does: after the mend, check is clean.
TEST_F(Store, TheMendsThatCheckNamesMendTheStore) {
    // Names from damage_cases, matched by their text. A name that fits no case there selects
    // nothing, so keep the two lists in step.
    const std::vector<std::string> mended = {"registry entry without properties",
                                             "registry entry without its file",
                                             "properties without a registry entry",
                                             "properties that cannot be read whole",
                                             "file overwritten with garbage",
                                             "file replaced by another certificate",
                                             "leftover temporary file of certstore",
                                             "entry pointing outside the store folder",
                                             "two ids on one file",
                                             "type neither cert nor ca",
                                             "pem that does not parse",
                                             "record that contradicts its certificate",
                                             "entry naming the registry itself",
                                             "expired certificate",
                                             "a ca that OpenSSL takes as no issuer"};
    for (const DamageCase &c : damage_cases()) {
        // The elements are std::string, so the comparison with the C string goes by content and
        // not by address.
        if (std::find(mended.begin(), mended.end(), c.name) == mended.end()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        c.prepare();
        const Checked before = check_json();
        // Without a mend the loops below would have nothing to run and the case would prove
        // nothing.
        ASSERT_FALSE(before.mends.empty()) << before.run;
        // A certificate file to install again, where the mend asks for one.
        write_file(kInputs + "/CERT.pem", make_cert(with_serial(99, "fresh")).pem);
        // A renewal keeps the subject: the only RENEWED.pem mend is that of "old".
        write_file(kInputs + "/RENEWED.pem", make_cert(with_serial(98, "old")).pem);
        // Made with ca_recipe and not with_serial, for mends whose command names CA.pem and so
        // needs a certificate fit to be a CA.
        write_file(kInputs + "/CA.pem", make_cert(ca_recipe("fresh CA", 97)).pem);
        // All mends are gathered before the first one runs. Two findings on one id can name the
        // same command, and repeating it would fail: a remove of an id that is already gone exits
        // with 4.
        std::vector<std::string> mends;
        for (const std::string &mend : before.mends) {
            // Once each; an orphan file's removal is a judgement left to people.
            if (mend.rfind("rm -- ", 0) != 0 &&
                std::find(mends.begin(), mends.end(), mend) == mends.end()) {
                mends.push_back(mend);
            }
        }
        for (const std::string &mend : mends) {
            // Each command of the mend, as a shell would split it (without
            // one, so that a cross build's emulator can run the tool); each
            // must succeed for the next one to run.
            std::unique_ptr<gchar *, certutil::FnDeleter<g_strfreev>> commands(
                g_strsplit(mend.c_str(), " && ", -1));
            // The pointer walks through strings that commands owns, up to the null that ends the
            // array. A mend without " && " gives a single command.
            for (gchar **command = commands.get(); *command != nullptr; ++command) {
                gchar **words = nullptr;
                ASSERT_TRUE(g_shell_parse_argv(*command, nullptr, &words, nullptr)) << *command;
                // Leaves out the program's name: certstore remove -- 'a b' becomes the three
                // arguments remove, -- and a b, with the quotes already taken off.
                std::vector<std::string> args(words + 1, words + g_strv_length(words));
                // Copied before the words are freed on the next line; args holds copies for the
                // same reason.
                const std::string program = words[0];
                g_strfreev(words);
                // Anything other than the tool itself, such as an rm -r, stops the test here
                // before it is run.
                ASSERT_EQ(program, "certstore") << mend;
                for (std::string &arg : args) {
                    // The file names in a mend are placeholders for the user to fill in. A word
                    // that is exactly one of them is turned into the path of the file written
                    // above; other arguments pass through unchanged.
                    arg = arg == "CERT.pem" || arg == "RENEWED.pem" || arg == "CA.pem"
                              ? kInputs + "/" + arg
                              : arg;
                }
                const Result run = certstore(args);
                EXPECT_EQ(run.status, 0) << mend << "\n" << run;
            }
        }
        // The rm commands were skipped, so a clean result also shows that the other mends settled
        // any orphan file reported beside them, such as good.pem after its entry was lost.
        const Checked after = check_json();
        EXPECT_EQ(after.run.status, 0) << after.run;
        EXPECT_THAT(after.findings, ElementsAre());
        // One case registers /etc/passwd as a certificate's file. Mending that entry must drop the
        // entry and leave the file alone.
        EXPECT_TRUE(read_file("/etc/passwd").has_value());
        TearDown();
        SetUp();
    }
}

TEST_F(Store, RepairSettlesAnInterruptedInstallAndRemovesLeftovers) {
    // Both files joined into one text, to be compared byte for byte once the repair has undone the
    // install.
    const std::string before = read_file(kRegistry).value() + read_file(kProperties).value();
    // Stopped after the new file and its properties were written, before
    // its registry entry.
    const Result killed =
        run_tool(kCertstoreHooked, {"install", "new", cert_file("new", with_serial(5, "new"))},
                 {"CERTSTORE_TEST_KILL_AT=5"});
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    // Any other status means that the install was not stopped at the chosen point.
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed;
    // These two assertions confirm where the install stopped: the properties are there, the entry
    // is not. If the order of install's steps changes, they fail and the number of the kill point
    // has to be adapted.
    ASSERT_EQ(stored_record("new").at("s_CN"), "new");
    ASSERT_EQ(registered("new"), "");
    // This leftover lies beside the store folder, not in it, so check has to look through the
    // parent folder too.
    write_file("/etc/certs/mgmt/.certstore-tmp-Xy9876Xy9876Xy98.part", "x");

    const Checked found = check_json();
    EXPECT_EQ(found.run.status, 3) << found.run;
    // What the interrupted install explains is not reported again.
    EXPECT_THAT(found.findings,
                ElementsAre(damage("interrupted-transaction", "new", kStore + "/new.pem"),
                            damage("leftover-file", "(null)",
                                   "/etc/certs/mgmt/.certstore-tmp-Xy9876Xy9876Xy98.part")));
    // Both findings name the same mend, as a single run of --repair handles them together.
    EXPECT_THAT(found.mends, ElementsAre("certstore check --repair", "certstore check --repair"));

    // After a repair the findings describe the store as it is now. What was done moves to the
    // repaired list, so the status is 0 and not 3.
    const Checked repaired = check_json({"--repair"});
    EXPECT_EQ(repaired.run.status, 0) << repaired.run;
    EXPECT_THAT(repaired.findings, ElementsAre());
    // The size is asserted before the elements are used, as indexing a shorter vector would be
    // undefined.
    ASSERT_EQ(repaired.repaired.size(), 2u) << repaired.run;
    EXPECT_THAT(repaired.repaired[0], HasSubstr("'new'"));
    EXPECT_THAT(repaired.repaired[1],
                HasSubstr("/etc/certs/mgmt/.certstore-tmp-Xy9876Xy9876Xy98.part"));
    // The interrupted install is rolled back and not completed: both files read as they did before
    // it began.
    EXPECT_EQ(read_file(kRegistry).value() + read_file(kProperties).value(), before);
    // The certificate file that the install had already written must be gone again as well.
    EXPECT_THAT(list_dir(kStore), ElementsAre("certificates.conf", "good.pem"));
    EXPECT_THAT(list_dir("/etc/certs/mgmt"), Not(::testing::Contains(HasSubstr("journal"))));

    // A repair of a sound store changes nothing and says so.
    const Result again = certstore({"check", "--repair"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.out, "ok: 1 certificate, no findings\n");
}

// A user who may not change the store is told so by check --repair, as by
// install, instead of a repair that fails at its first change (or, with
// nothing to mend, an "ok" for a repair that could not have been made).
TEST_F(Store, RepairByAUserWhoMayNotChangeTheStoreSaysSo) {
    const std::string before = read_file(kRegistry).value() + read_file(kProperties).value();
    // The user is changed in a child process because giving up root cannot be taken back; the
    // parent needs its rights for the comparison below and for TearDown.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more. Both calls need root to start with, and without it the child ends with
        // 2.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit and not exit or return: the child is a copy of the test program and must not
            // run its remaining tests or its exit handlers.
            _exit(2);
        }
        const Result run = certstore({"check", "--repair"});
        const bool told = run.status == 1 && run.out.empty() &&
                          run.err == "certstore: cannot open the store lock "
                                     "/etc/certs/mgmt/certstore.lock for a change (only the "
                                     "store's owner may change the store)\n";
        if (!told) {
            // A gtest failure recorded in the child would be lost with the child's memory, so it
            // prints the result itself and passes the verdict on through its exit status.
            std::cerr << run << "\n";
        }
        _exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // 0 means that the expected message came, 1 that something else did, and 2 that the child
    // could not change its user.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(kRegistry).value() + read_file(kProperties).value(), before);
}

TEST_F(Store, ExpiringTakesWholeDaysUpToAHundredYears) {
    // Not after just past 2038-01-19, where a 32-bit time_t ends.
    CertRecipe late = with_serial(10, "late");
    // The date must lie behind the end of 32-bit time, so that a calculation in 32 bits would wrap
    // and show up as a wrong status in the cases around this day.
    late.not_after = "20380301000000Z";
    install("late", late);
    // In 64 bits, also where time_t and long have 32.
    const std::int64_t days_to_late =
        (std::int64_t{2147483647} + 40 * 86400 - static_cast<std::int64_t>(time(nullptr))) / 86400;
    // The sum above is 2038-02-28 03:14:07 UTC, not quite 21 hours before the certificate ends,
    // and the division drops up to one more day. The real distance is thus 0.8 to 1.9 days more
    // than days_to_late: two days less is surely too short and two days more surely enough,
    // whatever the hour of the test.
    const struct {
        std::string days;
        int status;
    } cases[] = {
        {"0", 0},
        {std::to_string(days_to_late - 2), 0},
        {std::to_string(days_to_late + 2), 2},
        {"36500", 2},
        {"036500", 2},
        {"36501", 1},
        {"-1", 1},
        {"+5", 1},
        {" 5", 1},
        {"1e3", 1},
        {"", 1},
        {"99999999999999999999", 1},
    };
    // Both ends of the range are tried, 0 and 36500, with a leading zero allowed. One day too
    // many, a sign, a space, an exponent, an empty text and a number too large for 64 bits must be
    // refused, not cut short or read in part.
    for (const auto &c : cases) {
        SCOPED_TRACE("--expiring '" + c.days + "'");
        const Result run = certstore({"check", "--expiring", c.days});
        EXPECT_EQ(run.status, c.status) << run;
        // Status 1 stands for a refused argument: the message goes to stderr and nothing is
        // checked. Status 2 is the answer that a warning was found.
        if (c.status == 1) {
            EXPECT_THAT(run.err, HasSubstr("DAYS must be a whole number from 0 to 36500"));
            EXPECT_EQ(run.out, "");
        } else if (c.status == 2) {
            EXPECT_THAT(run.out, HasSubstr("warning expiring: 'late'"));
        }
    }
}

TEST_F(Store, CheckFailsWithStatus1WhenTheStoreCannotBeRead) {
    // With the registry gone there is nothing to judge, so this must be 1, the status of a failed
    // run, and not the 3 that reports damage.
    unlink(kRegistry.c_str());
    const Result run = certstore({"check"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("certstore: Failed to open file "
                                   "'/etc/certs/mgmt/store/certificates.conf'"));
}

// ---- list and show ------------------------------------------------------------------

// The library's own answer for the key engine of id, or "(null)".
std::string library_engine(const std::string &id) {
    // The library hands over an allocated string, which this function frees, or null when it
    // cannot tell the engine.
    char *engine = cert_util_get_cert_engine(id.c_str());
    // Null becomes the same text that the JSON side of the comparison uses, so that an unknown
    // engine stays distinct from an empty one.
    const std::string out = engine != nullptr ? engine : "(null)";
    free(engine);
    // A failed lookup leaves an error behind in the library, which would otherwise still be set
    // when the test makes its next library call.
    cert_util_clear_error();
    return out;
}

std::string fingerprint_of(const std::string &pem) {
    // The BIO reads the string's memory in place and makes no copy, so pem has to outlive it,
    // which a parameter of this function does.
    std::unique_ptr<BIO, certutil::FnDeleter<BIO_free>> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &length);
    std::string out;
    // Room for a colon, two hex digits and the closing zero byte.
    char hex[4];
    for (unsigned int i = 0; i < length; ++i) {
        // No colon goes before the first byte: 0x0A, 0xFF gives "0A:FF". This is reckoned here
        // with OpenSSL, apart from the tool, so that a fault in the tool's own code cannot hide in
        // the comparison.
        snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        out += hex;
    }
    return out;
}

std::vector<std::string> string_array(JsonObject *object, const char *name) {
    std::vector<std::string> out;
    JsonArray *array = json_object_get_array_member(object, name);
    // A null array gives an empty vector, so callers that must tell "unknown" from "none" have to
    // ask for the null member itself.
    for (guint i = 0; array != nullptr && i < json_array_get_length(array); ++i) {
        out.emplace_back(json_array_get_string_element(array, i));
    }
    return out;
}

TEST_F(Store, ListShowsEveryEntryAndTellsTheEngineAsTheLibraryDoes) {
    CertRecipe device = with_serial(20, "device");
    // The marker shows up below in two places: as the othername behind the alternative names, and
    // as the key engine e4sss.
    device.marker = true;
    device.alt_names = "DNS:device.example.net,IP:192.0.2.1";
    install("device", device);
    CertRecipe ca = ca_recipe("Example CA", 21);
    ca.marker = true;  // a CA never has its key in the secure element
    ASSERT_EQ(certstore({"install", "ca", cert_file("ca", ca), "--ca"}).status, 0);
    // A record whose "pem" does not parse, and two entries without records.
    ASSERT_EQ(cert_util_set_properties(
                  "broken", "cert", "99", "3", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "not a certificate"),
              0);
    // Neither a record nor a file: such an entry must still get its row, with has_properties
    // false.
    ASSERT_EQ(cert_util_add_cert_to_cnf("ghost1", "ghost1.pem"), 0);
    ASSERT_EQ(cert_util_add_cert_to_cnf("ghost2", "ghost2.pem"), 0);

    const Result run = certstore({"list", "--json"});
    ASSERT_EQ(run.status, 0) << run;
    Parser parser = parse_json(run.out);
    JsonArray *rows = json_node_get_array(json_parser_get_root(parser.get()));
    // Asserted before the rows are read by number. The six are "good", the two installs, the
    // broken record and the two bare entries.
    ASSERT_EQ(json_array_get_length(rows), 6u) << run.out;
    // Also fixes the order: certificates with a record first, then the entries without one.
    // "broken" was never registered, so its file is unknown, while the ghosts have a file name and
    // nothing else.
    const struct {
        const char *id, *has_properties, *engine, *file;
    } expected[] = {
        {"good", "true", "", "good.pem"},
        {"device", "true", "e4sss", "device.pem"},
        {"ca", "true", "", "ca.pem"},
        {"broken", "true", "(null)", "(null)"},
        {"ghost1", "false", "(null)", "ghost1.pem"},
        {"ghost2", "false", "(null)", "ghost2.pem"},
    };
    for (guint i = 0; i < 6; ++i) {
        JsonObject *o = json_array_get_object_element(rows, i);
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(member(o, "id"), expected[i].id);
        EXPECT_EQ(member(o, "has_properties"), expected[i].has_properties);
        EXPECT_EQ(member(o, "key_engine"), expected[i].engine);
        EXPECT_EQ(member(o, "file"), expected[i].file);
        // Where there is a record, the engine is compared with the library's live answer as well,
        // so the table above cannot drift away from what the library really does.
        if (std::string(expected[i].has_properties) == "true") {
            EXPECT_EQ(member(o, "key_engine"), library_engine(expected[i].id));
        }
    }
    // Row 1 is "device", right behind "good".
    JsonObject *d = json_array_get_object_element(rows, 1);
    EXPECT_EQ(member(d, "sha256_fingerprint"), fingerprint_of(stored_record("device").at("pem")));
    EXPECT_THAT(string_array(d, "subject_alt_names"),
                ElementsAre("DNS:device.example.net", "IP Address:192.0.2.1",
                            "othername:1.3.6.1.5.5.7.8.4"));
    // What the certificate would tell is unknown without one: a "pem" that
    // does not parse, or no record.
    for (const guint unknown : {3u, 4u}) {
        JsonObject *o = json_array_get_object_element(rows, unknown);
        SCOPED_TRACE(member(o, "id"));
        EXPECT_EQ(member(o, "sha256_fingerprint"), "(null)");
        EXPECT_EQ(member(o, "secure_element"), "(null)");
        // Null and not an empty array: an empty array would claim that the certificate has no
        // alternative names, when in truth nobody can tell.
        EXPECT_TRUE(json_object_get_null_member(o, "subject_alt_names"));
    }

    const Result table = certstore({"list"});
    ASSERT_EQ(table.status, 0) << table;
    const std::vector<std::string> shown = lines(table.out);
    // A header line and six rows, so shown[i + 1] is row i of the JSON: shown[5] is ghost1 and
    // shown[6] is ghost2.
    ASSERT_EQ(shown.size(), 7u) << table.out;
    EXPECT_THAT(shown[5], HasSubstr("(no properties)"));
    EXPECT_THAT(shown[6], HasSubstr("ghost2.pem"));

    // A store of entries only is listed too.
    ASSERT_EQ(unlink(kProperties.c_str()), 0);
    // An empty properties file, not a missing one: the store is still complete but holds no
    // record.
    write_file(kProperties, "");
    const Result entries = certstore({"list"});
    EXPECT_EQ(entries.status, 0) << entries;
    // The header and five entries. "broken" was a record without an entry, so it went away with
    // the properties.
    EXPECT_EQ(lines(entries.out).size(), 6u) << entries.out;
    EXPECT_THAT(entries.out, Not(HasSubstr("no certificates installed")));
}

// A store of n certificates written straight into the registry, the
// properties file and the store folder (installing them one by one would
// take longer than what is measured).
void fill_store(int n, const std::string &pem) {
    // A value in the properties file has to stay on one line, so each newline of the PEM text is
    // written as a backslash and an n.
    std::string escaped;
    for (char c : pem) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    std::string registry = "[Certificates]\n";
    std::string properties;
    for (int i = 0; i < n; ++i) {
        const std::string id = "c" + std::to_string(i);
        registry += id + "=" + id + ".pem\n";
        write_file(kStore + "/" + id + ".pem", pem);
        properties += "[" + id + "]\n";
        // Every key is written, since a record lacking one counts as unreadable. Only type and pem
        // need a real value; the others get the certificate's number, so c7 has "7" in all of
        // them.
        for (const char *key : kKeys) {
            const std::string k = key;
            properties += k + "=" +
                          (k == "type"  ? "cert"
                           : k == "pem" ? escaped
                                        : std::to_string(i)) +
                          "\n";
        }
    }
    // Both files are replaced whole, so the entries of the store before are gone. The fill of 1000
    // also writes c0 to c99 again.
    write_file(kRegistry, registry);
    write_file(kProperties, properties);
}

// The shortest of three runs of list --json, in seconds.
double list_time() {
    // Larger than any real run, so the first measurement replaces it. Taking the shortest time
    // leaves out runs that other work on the machine slowed down.
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const Result listed = certstore({"list", "--json"});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(listed.status, 0) << listed.err;
        best = std::min(best, took.count());
    }
    return best;
}

TEST_F(Store, ListTakesTimeInProportionToTheCertificates) {
    CertRecipe device = with_serial(60, "device");
    device.marker = true;
    const std::string pem = make_cert(device).pem;
    // Two sizes are compared on the same machine, as a fixed limit in seconds would depend on how
    // fast that machine is.
    fill_store(100, pem);
    const double hundred = list_time();
    fill_store(1000, pem);
    const double thousand = list_time();
    // Linear: about 10 times (less, as starting the program weighs in); a
    // whole-file parse per certificate makes it 70 times and more.
    EXPECT_LT(thousand, 20 * hundred) << hundred << " s for 100, " << thousand << " s for 1000";
}

TEST_F(Store, ShowGivesTheFingerprintTheAltNamesAndTheReservedFlag) {
    const std::string reserved = "Orlo device ID ECC-P256 (802.1AR)";
    CertRecipe device = with_serial(30, "device");
    device.marker = true;
    device.alt_names = "DNS:a.example.net,email:ops@example.net";
    install(reserved, cert_file("reserved", device));
    // Differs from the reserved id by one trailing space, to show that the comparison is exact and
    // neither trims nor goes by a prefix.
    install(reserved + " ", with_serial(31, "near miss"));
    const std::string fingerprint = fingerprint_of(stored_record(reserved).at("pem"));

    const struct {
        std::string id;
        const char *reserved;
    } cases[] = {{reserved, "true"}, {reserved + " ", "false"}, {"good", "false"}};
    // The flag has to agree in both forms: as a member of the JSON, and in the text as a remark
    // that must be missing where the id is not reserved.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const Result json = certstore({"show", c.id, "--json"});
        ASSERT_EQ(json.status, 0) << json;
        Parser parser = parse_json(json.out);
        JsonObject *o = json_node_get_object(json_parser_get_root(parser.get()));
        EXPECT_EQ(member(o, "reserved"), c.reserved);
        EXPECT_EQ(member(o, "sha256_fingerprint"), fingerprint_of(stored_record(c.id).at("pem")));
        const Result text = certstore({"show", c.id});
        EXPECT_EQ(text.out.find("(reserved device-ID reference)") != std::string::npos,
                  std::string(c.reserved) == "true")
            << text.out;
    }
    const Result text = certstore({"show", reserved});
    // The spaces are part of what is expected: the labels are padded to a common column. The
    // closing newline makes sure that nothing follows the value.
    EXPECT_THAT(text.out, HasSubstr("sha256 fingerprint  " + fingerprint + "\n"));
    EXPECT_THAT(text.out, HasSubstr("subject alt names   DNS:a.example.net, "
                                    "email:ops@example.net, othername:1.3.6.1.5.5.7.8.4\n"));
}

TEST_F(Store, ControlCharactersInSubjectsAndIdsNeverReachTheTerminal) {
    // Holds the sequence with which a terminal clears its screen, and a newline that could fake a
    // line of output.
    const std::string id = "evil\x1b[2J\nid";
    // An escape sequence that sets a window's title, then a newline and a carriage return, this
    // time inside the certificate's subject.
    CertRecipe evil = with_serial(40, "bad\x1b]0;title\x07\nCN\r");
    evil.o = "Org\tTab";
    evil.alt_names = "DNS:x\x07y.example.net";
    install(id, evil);
    // Gives check a file name with an escape character to report, so that names from the folder
    // are covered besides ids and subjects.
    write_file(kStore + "/stray\x1b.pem", "x");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list"}, {"show", id}, {"check"}}) {
        SCOPED_TRACE(args[0]);
        const Result run = certstore(args);
        for (const char c : run.out + run.err) {
            // Where plain char is signed, bytes from 0x80 up would be negative and fail the
            // comparison with 0x20, so the value is made unsigned first.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte == '\n' || byte >= 0x20) << "byte " << int(byte) << "\n" << run;
        }
        EXPECT_THAT(run.out,
                    HasSubstr(args[0] == "check" ? "stray\\x1b.pem" : "evil\\x1b[2J\\x0aid"));
    }
    // Such values are kept as they are: the record matches its certificate.
    EXPECT_THAT(certstore({"check"}).out, Not(HasSubstr("record-mismatch")));
    EXPECT_THAT(certstore({"show", id}).out, HasSubstr("bad\\x1b]0;title\\x07\\x0aCN\\x0d"));
    // JSON carries the text as it is.
    Parser parser = parse_json(certstore({"list", "--json"}).out);
    JsonArray *rows = json_node_get_array(json_parser_get_root(parser.get()));
    // Row 0 is "good". After parsing, id and subject must equal the original bytes: the escapes
    // with \x belong to the text forms alone.
    EXPECT_EQ(member(json_array_get_object_element(rows, 1), "id"), id);
    EXPECT_EQ(member(json_array_get_object_element(rows, 1), "s_CN"), "bad\x1b]0;title\x07\nCN\r");
}

TEST_F(Store, FailedReadsNameTheId) {
    drop_key("good", "signature");
    const Result show = certstore({"show", "good"});
    EXPECT_EQ(show.status, 1) << show;
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(show.err.rfind("certstore: ", 0), 0u);
    EXPECT_THAT(show.err, HasSubstr("'good'"));
    // A record that is partly readable is still shown as far as it goes, with this mark, while the
    // status and stderr report the failure.
    EXPECT_THAT(show.out, HasSubstr("(unreadable)"));
    const Result list = certstore({"list"});
    // One unreadable record makes the whole listing fail, so a script does not take it for
    // complete.
    EXPECT_EQ(list.status, 1) << list;
    EXPECT_THAT(list.err, HasSubstr("'good'"));

    ASSERT_EQ(cert_util_add_cert_to_cnf("entry-only", "entry-only.pem"), 0);
    const Result entry = certstore({"show", "entry-only"});
    EXPECT_EQ(entry.status, 1) << entry;
    EXPECT_EQ(entry.err, "certstore: 'entry-only' is registered with file 'entry-only.pem', "
                         "but has no properties\n");
    // In contrast to the damaged record above, there is nothing here to show, so stdout stays
    // empty.
    EXPECT_EQ(entry.out, "");
}

// ---- certificate files that install reads -------------------------------------------

TEST_F(Store, InstallRefusesUnfitFilesAtOnceAndReadsDer) {
    const std::string folder = kInputs + "/a-folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = kInputs + "/fifo.pem";
    // Nobody writes to it, so an install that simply opened and read it would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const Made one = make_cert(with_serial(50, "one"));
    const std::string bundle = write_pem("bundle", one.pem + make_cert(with_serial(51, "two")).pem +
                                                       make_cert(with_serial(52, "three")).pem);
    // A good certificate followed by 1048576 newlines, so its size is the sole reason to refuse
    // it. With a PEM text of 1000 bytes the file has 1049576; the expected "(1049" holds for a PEM
    // text of 424 to 1423 bytes.
    const std::string big = write_pem("big", one.pem + std::string(1024 * 1024, '\n'));
    // The first certificate is sound, and the second block's body is no base64. Install must not
    // quietly take the first and pass over the rest.
    const std::string damaged = write_pem("damaged", one.pem + "-----BEGIN CERTIFICATE-----\n!!!!\n"
                                                               "-----END CERTIFICATE-----\n");
    const struct {
        std::string file;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {fifo, {}, "'" + fifo + "' is a FIFO, not a regular file"},
        {"/dev/zero", {}, "'/dev/zero' is a character device, not a regular file"},
        {folder, {}, "'" + folder + "' is a directory, not a regular file"},
        {big, {}, "'" + big + "' is larger than 1 MiB (1049"},
        {bundle,
         {},
         "'" + bundle +
             "' holds 3 certificates; one certificate per id "
             "(--first takes the first)"},
        {damaged, {}, "'" + damaged + "' holds a damaged PEM block after certificate 1"},
        {bundle, {"--ca"}, "holds 3 certificates"},
    };
    // Read once before all cases: a refused install may not change anything, so the same two texts
    // must still hold after every one.
    const std::string registry = read_file(kRegistry).value();
    const std::string properties = read_file(kProperties).value();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"install", "new", c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result run = certstore(args);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr("certstore: install 'new': "));
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(read_file(kRegistry), registry);
        EXPECT_EQ(read_file(kProperties), properties);
        // Neither the refused certificate nor a temporary file may stay behind in the folder.
        EXPECT_THAT(list_dir(kStore), ElementsAre("certificates.conf", "good.pem"));
    }

    // --first takes the first of several; DER is read and stored as PEM.
    const Result first = certstore({"install", "first", bundle, "--first"});
    ASSERT_EQ(first.status, 0) << first;
    EXPECT_EQ(stored_record("first").at("s_CN"), "one");
    // Exactly the first certificate's PEM text, without the other two of the bundle.
    EXPECT_EQ(read_file(kStore + "/first.pem"), one.pem);
    const Made der = make_cert(with_serial(53, "der"));
    unsigned char *bytes = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    const int length = i2d_X509(der.cert.get(), &bytes);
    ASSERT_GT(length, 0);
    // The length is passed along because DER may contain zero bytes, at which a conversion from a
    // C string would stop.
    write_file(kInputs + "/cert.der", std::string(reinterpret_cast<char *>(bytes), length));
    OPENSSL_free(bytes);
    const Result installed = certstore({"install", "der", kInputs + "/cert.der"});
    ASSERT_EQ(installed.status, 0) << installed;
    EXPECT_EQ(stored_record("der").at("pem"), der.pem);
    EXPECT_EQ(read_file(kStore + "/der.pem"), der.pem);
    // Shows that the certificates from the bundle and from DER were stored consistently, not
    // merely accepted.
    EXPECT_EQ(certstore({"check"}).status, 0);
}

// ---- write errors on stdout ------------------------------------------------------

// Runs certstore with its stdout on fd (closed in this process afterwards).
Result with_stdout(const std::vector<std::string> &args, int fd) {
    // stderr is collected through this pipe, while stdout goes to the caller's descriptor and is
    // not captured, so out stays empty in the result.
    int err_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 makes a copy without close-on-exec, so stdout survives the exec even though callers
        // open the original with O_CLOEXEC.
        dup2(fd, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        std::vector<std::string> copies = tool_argv(kCertstore);
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers refer to the strings in copies, so they are taken only after the last
        // insert; a later one could move the strings.
        for (std::string &arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. 127 is the status a shell gives for a command it cannot
        // run, and no test expects it.
        _exit(127);
    }
    // The descriptor belongs to this function from the call on, so callers can pass the result of
    // open directly and must not close it again.
    close(fd);
    // While the parent holds the writing end, the read below never sees the end of the pipe and
    // the test would hang.
    close(err_pipe[1]);
    Result run;
    char buffer[512];
    ssize_t n;
    // Reads to the end before waiting for the child: a child with more to say than the pipe holds
    // could not finish otherwise.
    while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) {
        run.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The same coding that the interrupted install relies on: a child killed by signal 13 would
    // give 141.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST_F(Store, WriteErrorsOnStdoutFailWithAMessage) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--json"}, {"show", "good"}, {"check"}, {"--help"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        // Writing to /dev/full fails with "no space left", which stands in for a full disk.
        const Result full = with_stdout(args, open("/dev/full", O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(full.status, 1) << full;
        EXPECT_EQ(full.err, "certstore: cannot write the output: No space left on device\n");

        // With its reading end closed, a write to the pipe raises SIGPIPE, which by default ends a
        // process without a word. Status 1 and a message thus show that the tool does not let the
        // signal kill it.
        int out_pipe[2];
        ASSERT_EQ(pipe(out_pipe), 0);
        close(out_pipe[0]);  // nobody reads
        const Result closed = with_stdout(args, out_pipe[1]);
        EXPECT_EQ(closed.status, 1) << closed;
        EXPECT_EQ(closed.err, "certstore: cannot write the output: Broken pipe\n");
    }
    // check's status is its answer: without the report it is a failure.
    ASSERT_EQ(cert_util_add_cert_to_cnf("ghost", "ghost.pem"), 0);
    // With its report delivered, this check would exit with 3 for the ghost entry. A 3 here would
    // tell the caller of damage that nobody could read about, so the failed output takes
    // precedence.
    const Result damage = with_stdout({"check"}, open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(damage.status, 1) << damage;
    EXPECT_EQ(damage.err, "certstore: cannot write the output: No space left on device\n");
}

// A changing command whose report cannot be written has made its change all
// the same: it fails, and says that the change is complete.
TEST_F(Store, AChangeWhoseReportIsLostFailsButSaysItIsComplete) {
    // Declared before the table because the repair case's lambdas hold it by reference.
    const std::string leftover = "/etc/certs/mgmt/.certstore-tmp-Ab1234Ab1234Ab12.part";
    // The change is the phrase with which the message names what was done, and done looks at the
    // store itself to see that it really happened. For install that means an entry and a full
    // record of 25 properties.
    const struct {
        const char *name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        const char *change;
        std::function<bool()> done;
    } cases[] = {
        {"install",
         [] {},
         {"install", "new", cert_file("new", with_serial(7, "new"))},
         "install 'new'",
         [] { return !registered("new").empty() && stored_record("new").size() == 25; }},
        {"remove",
         [] {},
         {"remove", "good"},
         "remove 'good'",
         [] { return registered("good").empty() && stored_record("good").empty(); }},
        {"check --repair",
         [&] { write_file(leftover, "x"); },
         {"check", "--repair"},
         "the repair of check --repair",
         [&] { return !read_file(leftover).has_value(); }},
        {"init",
         [] { ASSERT_EQ(unlink(kProperties.c_str()), 0); },
         {"init"},
         "init",
         [] { return read_file(kProperties).has_value(); }},
    };
    // The cases share one store and run in this order, without a reset between them. Init comes
    // last, with the properties file removed, as on a complete store it would have nothing to do.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const Result full = with_stdout(c.args, open("/dev/full", O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(full.status, 1) << full;
        EXPECT_EQ(full.err, std::string("certstore: ") + c.change +
                                " is complete, but its report could not be written: "
                                "No space left on device\n");
        // Checked after the failed run: losing the report must neither undo the change nor stop it
        // halfway.
        EXPECT_TRUE(c.done());
    }
    // What changes nothing reports a lost output as before.
    const Result full = with_stdout({"init"}, open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(full.err, "certstore: cannot write the output: No space left on device\n");
}

// An id or a file name is escaped once on its way into a message: its
// backslash doubled, its control character as \xNN, never escaped again.
TEST_F(Store, IdsAreEscapedOnceInEveryMessage) {
    // The literal is split because a \x escape takes in all hex digits that follow: written in one
    // piece, the last two characters would become the single byte 0x1c.
    const std::string id = "a\\b\x01"
                           "c";
    // A raw string, so this is literally what appears: the one backslash as two, and the control
    // byte as the four characters \x01.
    const std::string shown = R"('a\\b\x01c')";
    const std::string file = cert_file("odd", with_serial(8, "odd"));
    // The steps run in order on one store and build on each other: the duplicate needs the
    // install, check removes the record that the step before it damaged, and the second remove
    // finds nothing left and exits with 4.
    const struct {
        const char *name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        int status;
        bool on_stderr;
        std::string text;
    } steps[] = {
        {"install", [] {}, {"install", id, file}, 0, false, "installed " + shown},
        {"duplicate",
         [] {},
         {"install", "dup", file},
         8,
         true,
         "install 'dup': This certificate is already installed as " + shown},
        {"show", [] {}, {"show", id}, 0, false, R"(a\\b\x01c)"},
        {"unreadable record",
         [] {
             // The record of "odd" loses its signature, whatever its group's
             // name looks like in the file.
             std::string properties = read_file(kProperties).value();
             // Looks up the record by its subject and takes the first signature line behind it,
             // which relies on s_CN standing before signature within a record.
             const auto at = properties.find("\nsignature=", properties.find("s_CN=odd\n"));
             ASSERT_NE(at, std::string::npos);
             // Cuts from the newline before the key up to the one that ends its line:
             // "\nsignature=ab\nx" becomes "\nx". The search starts one further on so that it does
             // not find the leading newline again.
             properties.erase(at, properties.find('\n', at + 1) - at);
             write_file(kProperties, properties);
         },
         {"list"},
         1,
         true,
         "list " + shown},
        {"check",
         [&] { ASSERT_EQ(cert_util_remove_cert_from_properties(id.c_str()), 0); },
         {"check"},
         3,
         false,
         "missing-properties: " + shown},
        {"no properties", [] {}, {"show", id}, 1, true, shown + " is registered with file"},
        {"remove",
         [] {},
         {"remove", id},
         0,
         true,
         "remove " + shown + ": already missing: the properties"},
        {"unknown", [] {}, {"remove", id}, 4, true, shown},
        {"input file",
         [] {},
         {"install", "x",
          kInputs + "/no\\such\x02"
                    "file.pem"},
         1,
         true,
         R"(cannot open ')" + kInputs + R"(/no\\such\x02file.pem')"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.prepare();
        const Result run = certstore(step.args);
        EXPECT_EQ(run.status, step.status) << run;
        // Findings and results are expected on stdout, failures and remarks on stderr. The first
        // remove succeeds with status 0 and still has a remark, so the stream cannot be told from
        // the status.
        EXPECT_THAT(step.on_stderr ? run.err : run.out, HasSubstr(step.text)) << run;
        // Four backslashes in a row would be the one of the id doubled twice, the sign of a text
        // that was escaped a second time.
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(R"(\\\\)"))) << run;
        // The raw control byte may not slip through on either stream, also where the expected text
        // is found elsewhere in the output.
        EXPECT_THAT(run.out + run.err, Not(HasSubstr("\x01"))) << run;
    }
}

}  // namespace
