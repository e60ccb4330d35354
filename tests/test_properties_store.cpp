// SPDX-License-Identifier: MIT
// Storing and removing property records: duplicate refusal, in-place
// updates, comments, and what a failed store leaves behind.
#include "harness/interpose.h"
#include "test_properties_fixture.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace proptest;

using certtest::g_fail_fsync;
using certtest::g_pauses;

namespace {

using Items = std::vector<std::optional<std::string>>;

// The file's lines without blank lines.
std::vector<std::string> lines_of_file() {
    // A missing file gives no lines, just as an empty one does; tests that must tell them apart
    // read the file directly.
    std::vector<std::string> out;
    const std::string text = certtest::read_file(kPath).value_or("");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed ends at the end of the text. Left at npos, end + 1 would
        // wrap to 0 and the loop would start over for ever.
        if (end == std::string::npos) {
            end = text.size();
        }
        // Drops blank lines, so callers may look at line[0]. For "[a]\n\nb=1" the ranges are 0 to
        // 3, 4 to 4 (skipped) and 5 to 8; then start is 9, past the size of 8, and the loop ends.
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// The lines a record stored by the library gives: the group line, then the
// 25 keys in record order.
std::vector<std::string> stored_lines(const std::string &group, const Record &r) {
    std::vector<std::string> out{"[" + group + "]"};
    for (size_t i = 0; i < kKeys.size(); ++i) {
        // An absent value is expected as "key=" with nothing after it. Values are put in
        // unescaped, so this fits only records without line feeds or other characters the key file
        // escapes.
        out.push_back(std::string(kKeys[i]) + "=" + r.values[i].value_or(""));
    }
    return out;
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StoreProperties : public ::testing::Test {
protected:
    // A store does not create the file, so an empty one has to be there before each test.
    void SetUp() override { write_properties(""); }

    // Expects a refused store that recorded code and left the file as it was.
    void expect_refused(const Record &r, const char *id, int code, const std::string &message) {
        const auto before = certtest::read_file(kPath);
        // Cleared so that the code and message checked below can only come from this store.
        cert_util_clear_error();
        EXPECT_EQ(r.store(id), 1);
        EXPECT_EQ(cert_util_error_code(), code);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next step.
        ASSERT_NE(cert_util_error_msg(), nullptr);
        EXPECT_THAT(cert_util_error_msg(), StartsWith(message));
        // Compares the whole text, comments and blank lines included, not just the records.
        EXPECT_EQ(certtest::read_file(kPath), before);
    }
};

TEST_F(StoreProperties, NewRecordsAreAppendedWithTheKeysInRecordOrder) {
    const Record a = Record::tagged("a");
    const Record b = Record::tagged("b").set("key_usage", std::nullopt);
    ASSERT_EQ(a.store("A"), 0);
    ASSERT_EQ(b.store("B"), 0);
    // A is followed by B, each with its keys in record order. The NULL key_usage of B is expected
    // as an empty value, not as a missing line, since a missing key would make later reads fail.
    EXPECT_EQ(lines_of_file(), concat(stored_lines("A", a), stored_lines("B", b)));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());

    Arrays out;
    ASSERT_EQ(out.read("B"), 0);
    // What went in as NULL comes back as an empty string; the file does not keep the difference.
    EXPECT_EQ(Arrays::items(out.of("key_usage")), (Items{""}));
}

TEST_F(StoreProperties, MissingFileFailsWithTheLockMessageOnly) {
    // Takes away the file that SetUp wrote, then puts the folders back, so that only the file
    // itself is missing.
    certtest::wipe_store();
    certtest::make_store_dirs();
    EXPECT_EQ(Record::tagged("a").store("A"), 1);
    // As with a read, failing to open the file for the lock is logged but not recorded.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre(StartsWith("Failed to open certificate service file "
                                       "'/etc/certs/mgmt/conf/properties.conf': ")));
    EXPECT_FALSE(certtest::read_file(kPath).has_value());
}

TEST_F(StoreProperties, SameIdentityIsRefusedUnderAnyId) {
    ASSERT_EQ(Record::tagged("a").store("A"), 0);
    ASSERT_EQ(Record::tagged("b").store("B"), 0);
    // Only the identity counts: everything else differs here.
    Record same = Record::tagged("other");
    // Gives the record the identity values of B, while its remaining values keep the tag "other".
    for (const char *key : certtest::kIdentityKeys) {
        same.set(key, std::string(key) + "-b");
    }
    // C is a free id, B the id of the matching record itself, and A that of a different record.
    // All three are refused, so the duplicate check comes before any replacing under an existing
    // id.
    for (const char *id : {"C", "B", "A"}) {
        SCOPED_TRACE(id);
        certtest::clear_logs();
        expect_refused(same, id, CERT_UTIL_ALREADY_INSTALLED,
                       "This certificate is already installed");
        EXPECT_THAT(certtest::warnings(), ElementsAre("This certificate is already installed"));
    }
}

TEST_F(StoreProperties, AnyIdentityValueChangedIsANewCertificate) {
    ASSERT_EQ(Record::tagged("a").store("A"), 0);
    int n = 0;
    for (const char *key : certtest::kIdentityKeys) {
        SCOPED_TRACE(key);
        const std::string id = "id" + std::to_string(++n);
        // Each round changes one identity key of A. The new records also differ from one another,
        // in two keys: id1 has its own key changed and still holds A's value where id2 differs. So
        // none counts as a duplicate.
        EXPECT_EQ(Record::tagged("a").set(key, "changed").store(id.c_str()), 0);
    }
    Arrays out;
    ASSERT_EQ(out.read(nullptr), 0);
    // A itself and one record for each of the seven identity keys.
    EXPECT_EQ(out.ids()->len, 8u);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST_F(StoreProperties, NullIdentityValueNeverMatchesButEmptyStringDoes) {
    const Record no_ou = Record::tagged("a").set("i_OU", std::nullopt);
    ASSERT_EQ(no_ou.store("A"), 0);
    // The file holds an empty i_OU for A, yet a NULL passed in equals nothing, not even that, so
    // the same record is stored again. The empty string does equal it, which is why C is refused
    // next.
    EXPECT_EQ(no_ou.store("B"), 0);
    expect_refused(Record::tagged("a").set("i_OU", ""), "C", CERT_UTIL_ALREADY_INSTALLED,
                   "This certificate is already installed");

    // All 25 absent, twice: both stored, every value empty.
    ASSERT_EQ(Record::all_null().store("N1"), 0);
    ASSERT_EQ(Record::all_null().store("N2"), 0);
    Arrays out;
    ASSERT_EQ(out.read("N2"), 0);
    for (int n = 1; n <= 25; ++n) {
        // Slot 0 holds the ids, so slot n belongs to key n - 1.
        EXPECT_EQ(Arrays::items(out.slot(n)), (Items{""})) << kKeys[n - 1];
    }
}

TEST_F(StoreProperties, UnreadableIdentityKeyFailsTheStoreOnlyWhereTheCheckReachesIt) {
    // "x y" lacks i_C: only a store that matches its serial reaches it.
    write_properties(group_text("x%20y", "x", {"i_C"}));
    // The serial numbers "serial_no-a" and "serial_no-x" differ, which ends the comparison with
    // this group before the missing i_C is read.
    EXPECT_EQ(Record::tagged("a").store("A"), 0);
    // Now the serial number matches and i_C is the next value read. The store fails there rather
    // than treat an unreadable value as a difference.
    expect_refused(Record::tagged("a").set("serial_no", "serial_no-x"), "B", CERT_UTIL_ERROR,
                   "Failed to read value from key 'i_C' of group 'x%20y': ");

    // A group without a serial number hinders every store.
    write_properties(group_text("x%20y", "x", {"serial_no"}));
    // The serial number is the first value compared, so its absence stops a store whatever the
    // record holds.
    for (const char *id : {"A", "B"}) {
        SCOPED_TRACE(id);
        expect_refused(Record::tagged(id), id, CERT_UTIL_ERROR,
                       "Failed to read value from key 'serial_no' of group "
                       "'x%20y': " +
                           std::to_string(G_KEY_FILE_ERROR_KEY_NOT_FOUND) + " ");
    }
}

TEST_F(StoreProperties, StoringUnderAnExistingIdReplacesItsValuesInPlace) {
    write_properties("# head comment\n"
                     "[first]\nserial_no=1\nextra=kept\ni_CN=old\n"
                     "# before second\n"
                     "[second]\nserial_no=2\n");
    const Record r = Record::tagged("new");
    // The id exists, but its serial number differs from that of the new record, so this is an
    // update and not a duplicate.
    ASSERT_EQ(r.store("first"), 0);
    // Keys already in the group keep their places and take the new values, and the foreign key
    // "extra" survives. Keys the group lacked follow in record order, which the loop below adds.
    std::vector<std::string> expected{"[first]", "serial_no=serial_no-new", "extra=kept",
                                      "i_CN=i_CN-new"};
    for (const char *key : kKeys) {
        const std::string k = key;
        if (k != "serial_no" && k != "i_CN") {
            expected.push_back(k + "=" + *r.values[key_index(k)]);
        }
    }
    // The new keys must go to the end of [first], not to the end of the file, so [second] still
    // comes after them.
    expected.insert(expected.end(), {"[second]", "serial_no=2"});
    std::vector<std::string> keys;
    std::vector<std::string> comments;
    // Comments are collected apart, so the test requires that they survive in order, not where
    // they stand among the keys. Blank lines are already gone, so line[0] is a real character.
    for (const std::string &line : lines_of_file()) {
        (line[0] == '#' ? comments : keys).push_back(line);
    }
    EXPECT_EQ(keys, expected);
    EXPECT_THAT(comments, ElementsAre("# head comment", "# before second"));
}

TEST_F(StoreProperties, MultiLinePemTakesOneLineAndReadsBackWhole) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(Record::tagged("a").set("pem", pem).store("A"), 0);
    const std::vector<std::string> lines = lines_of_file();
    ASSERT_FALSE(lines.empty());
    // pem is the last key in record order, so it is the last line of a file with one record. Each
    // line feed is written as a backslash and an n, which keeps the value on one line.
    EXPECT_EQ(lines.back(), "pem=-----BEGIN CERTIFICATE-----\\nMIIB\\nAAAA\\n"
                            "-----END CERTIFICATE-----\\n");
    Arrays out;
    ASSERT_EQ(out.read("A"), 0);
    EXPECT_EQ(Arrays::items(out.of("pem")), (Items{pem}));
}

TEST_F(StoreProperties, IdThatNoGroupNameCouldHoldIsEncodedAndReadBack) {
    // A space, brackets, a line feed and an equals sign, which would break or change a group line
    // if written as they are. Store, read and removal must all encode the id in the same way to
    // find the group again.
    const char *id = "odd [id]\nwith=line";
    ASSERT_EQ(Record::tagged("a").store(id), 0);
    const std::vector<std::string> lines = lines_of_file();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), Not(HasSubstr("\n")));
    Arrays out;
    ASSERT_EQ(out.read(id), 0);
    EXPECT_EQ(Arrays::items(out.ids()), (Items{id}));
    ASSERT_EQ(cert_util_remove_cert_from_properties(id), 0);
    EXPECT_THAT(lines_of_file(), IsEmpty());
}

TEST_F(StoreProperties, ValueThatWouldNotReadBackIsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(Record::tagged("a").store("A"), 0);
    const struct {
        const char *key;
        const char *value;
        const char *message;
    } cases[] = {
        {"s_O", "caf\xe9", "Value of key 's_O' is not valid UTF-8"},
        // The reader skips a leading form feed: "\fcme" would read back "cme".
        {"s_O", "\fcme",
         "Value of key 's_O' begins with a form feed, which the key file "
         "cannot keep"},
        {"pem", "\f",
         "Value of key 'pem' begins with a form feed, which the "
         "key file cannot keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // B is a free id and its record no duplicate of A, so the value under test is the only
        // ground for refusing it.
        expect_refused(Record::tagged("b").set(c.key, c.value), "B", CERT_UTIL_ERROR, c.message);
    }
    // The store left nothing that would break later reads or stores, and a
    // form feed further in reads back as it is.
    EXPECT_EQ(Record::tagged("b").set("s_O", "a\fcme").store("B"), 0);
    Arrays out;
    EXPECT_EQ(out.read("B"), 0);
    EXPECT_STREQ(element(out.of("s_O"), 0), "a\fcme");
}

TEST_F(StoreProperties, FileThatIsNotAKeyFileIsReportedWithTheLoadersCode) {
    write_properties("not a key file\n");
    // The number after the file name is GLib's error code. GLib's own text follows it and is left
    // open, since only the start of the message is compared.
    expect_refused(Record::tagged("a"), "A", CERT_UTIL_ERROR,
                   "Failed to open file '/etc/certs/mgmt/conf/properties.conf', " +
                       std::to_string(G_KEY_FILE_ERROR_PARSE) + " ");
}

TEST_F(StoreProperties, FailedWriteOfAStoreOrRemovalIsReportedAndChangesNothing) {
    const std::string contents = "# comment\n" + group_text("a", "a");
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        int (*update)();
    };
    const Case cases[] = {
        {"store", [] { return Record::tagged("b").store("B"); }},
        {"remove", [] { return cert_util_remove_cert_from_properties("a"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the same file, so the result of the store cannot affect the
        // removal.
        write_properties(contents);
        cert_util_clear_error();
        certtest::clear_logs();
        const size_t before = open_descriptors();
        // The failure is switched on for the one call and off again before the first check, so
        // that nothing after it runs with a failing fsync.
        g_fail_fsync = true;
        const int rc = c.update();
        g_fail_fsync = false;
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(open_descriptors(), before);
        // The comment counts here too: a removal that succeeds drops comments, so finding it shows
        // that the old file was not replaced.
        EXPECT_EQ(certtest::read_file(kPath), contents);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        ASSERT_NE(cert_util_error_msg(), nullptr);
        EXPECT_THAT(cert_util_error_msg(),
                    StartsWith("Failed to save '/etc/certs/mgmt/conf/properties.conf': "));
        // One warning per failure, with the same text as the recorded message.
        EXPECT_THAT(certtest::warnings(), ElementsAre(cert_util_error_msg()));
    }
    // The store gave its service lock back.
    int fd = -1;
    g_pauses = 0;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    // No pause means the first try got the lock. A lock still held would have shown up as retries.
    EXPECT_EQ(g_pauses, 0);
    cert_util_unlock(fd);
}

TEST_F(StoreProperties, StoreWhileTheCallerHoldsTheLockFailsAfterTheRetries) {
    int fd = -1;
    // The store opens the file for itself, so the caller's lock keeps it out even though both are
    // in one process.
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    g_pauses = 0;
    EXPECT_EQ(Record::tagged("a").store("A"), 1);
    EXPECT_EQ(g_pauses, 32);
    // Giving up on the lock is logged only; no error is recorded and the file stays empty.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(certtest::read_file(kPath), "");
    cert_util_unlock(fd);

    // Every store gives its descriptors back, also a refused one.
    const size_t before = open_descriptors();
    // The first store succeeds and the second is refused as a duplicate, which takes both ways out
    // past the descriptor count.
    EXPECT_EQ(Record::tagged("a").store("A"), 0);
    EXPECT_EQ(Record::tagged("a").store("A"), 1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(StoreProperties, NullIdIsAPreconditionFailure) {
    EXPECT_EQ(Record::tagged("a").store(nullptr), 1);
    // The check on the id logs a GLib critical and returns before any work is done, so no error is
    // recorded and the file is not touched.
    EXPECT_THAT(certtest::criticals(),
                ElementsAre(HasSubstr("cert_util_set_properties: assertion 'id != NULL' failed")));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(certtest::read_file(kPath), "");
}

// ---- Removal -------------------------------------------------------------------

TEST(RemoveProperties, RemovesTheGroupAndDropsEveryComment) {
    write_properties("# top\n[a]\nserial_no=1\n# about b\n[b]\nserial_no=2\n"
                     "[c]\nserial_no=3\n");
    ASSERT_EQ(cert_util_remove_cert_from_properties("b"), 0);
    // Both comments are gone, also "# top", which had nothing to do with the removed group. A
    // store, in contrast, keeps them.
    EXPECT_EQ(lines_of_file(),
              (std::vector<std::string>{"[a]", "serial_no=1", "[c]", "serial_no=3"}));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST(RemoveProperties, RemovesEveryGroupOfTheName) {
    // The earlier group of the name, whose value is not UTF-8, must not
    // come back to fail every later read.
    write_properties("[web]\nserial_no=\xff\n[ca]\nserial_no=2\n"
                     "[web]\nserial_no=1\n");
    ASSERT_EQ(cert_util_remove_cert_from_properties("web"), 0);
    EXPECT_EQ(lines_of_file(), (std::vector<std::string>{"[ca]", "serial_no=2"}));
    // The second removal finds nothing, so the first took both groups of the name and not only
    // one.
    EXPECT_EQ(cert_util_remove_cert_from_properties("web"), 1);
}

TEST(RemoveProperties, UnknownIdFailsNamingTheEncodedId) {
    const std::string contents = "# kept\n[a]\nserial_no=1\n";
    write_properties(contents);
    EXPECT_EQ(cert_util_remove_cert_from_properties("no such"), 1);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    GKeyFile *key_file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(key_file, contents.data(), contents.size(),
                                          G_KEY_FILE_NONE, nullptr));
    GError *error = nullptr;
    // Makes GLib fail in the same way on the same contents to learn its wording. The group is
    // given in encoded form, because the removal's message names it so, unlike the message of a
    // read.
    EXPECT_FALSE(g_key_file_remove_group(key_file, "no%20such", &error));
    const std::string expected =
        std::string("Failed to delete group 'no%20such': ") + error->message;
    g_clear_error(&error);
    g_key_file_free(key_file);
    EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
    EXPECT_THAT(certtest::warnings(), ElementsAre(expected));
    // Nothing was saved, so even the comment is still there.
    EXPECT_EQ(certtest::read_file(kPath), contents);
}

TEST(RemoveProperties, MissingOrEmptyFileFails) {
    certtest::make_store_dirs();
    EXPECT_EQ(cert_util_remove_cert_from_properties("a"), 1);
    // Unlike a read or a store, a removal records an error when the file is missing.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    // GLib's message has to be fetched while the file is still missing; after the write below it
    // would be a different one.
    const std::string expected = "Failed to read in '/etc/certs/mgmt/conf/properties.conf': " +
                                 glib_load_message(G_KEY_FILE_NONE);
    EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
    EXPECT_FALSE(certtest::read_file(kPath).has_value());

    write_properties("");
    cert_util_clear_error();
    EXPECT_EQ(cert_util_remove_cert_from_properties("a"), 1);
    // Only the code is checked for the empty file, since GLib may either refuse it on loading or
    // find no such group in it.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_EQ(certtest::read_file(kPath), "");
}

TEST(RemoveProperties, WorksAtOnceWhileTheCallerHoldsTheServiceLock) {
    write_properties("[a]\nserial_no=1\n");
    int fd = -1;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    g_pauses = 0;
    EXPECT_EQ(cert_util_remove_cert_from_properties("a"), 0);
    // A removal does not wait for the service lock, so a caller may hold it around the call. A
    // read or a store in the same place would pause 32 times and fail.
    EXPECT_EQ(g_pauses, 0);
    cert_util_unlock(fd);
    EXPECT_THAT(lines_of_file(), IsEmpty());
}

// GLib reads a key "Encoding" of the first group as the file's character
// set and refuses the whole file unless it says UTF-8.  A removal that would
// put such a group first is refused, and the file stays as it was; every
// other removal goes ahead and leaves a file that loads.
TEST(RemoveProperties, RemovalThatWouldMakeTheFileUnreadableIsRefused) {
    struct Case {
        const char *contents;
        const char *id;
        bool refused;
    };
    // In the first two cases removing [a] puts a group first whose Encoding is not UTF-8; an empty
    // value counts as such. The third says utf-8, and case does not matter there. In the fourth
    // the key names differ: "encoding" is another key, and "Encoding[de]" is a translation. In the
    // fifth [a] stays first, so the Encoding of [c] has no effect.
    const Case cases[] = {
        {"# top\n[a]\nserial_no=1\n[b]\nEncoding=ISO-8859-1\nserial_no=2\n", "a", true},
        {"[a]\nserial_no=1\n[b%20c]\nEncoding=\n", "a", true},
        {"[a]\nserial_no=1\n[b]\nEncoding=utf-8\n", "a", false},
        {"[a]\nserial_no=1\n[b]\nencoding=latin1\nEncoding[de]=latin1\n", "a", false},
        {"[a]\nserial_no=1\n[b]\nserial_no=2\n[c]\nEncoding=latin1\n", "b", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents);
        write_properties(c.contents);
        cert_util_clear_error();
        certtest::clear_logs();
        if (c.refused) {
            EXPECT_EQ(cert_util_remove_cert_from_properties(c.id), 1);
            // The message names the group that would have become first, not the removed one, and
            // as the file writes it: "b%20c" in the second case, "b" in the first.
            const std::string group =
                std::string(c.contents).find("[b%20c]") != std::string::npos ? "b%20c" : "b";
            const std::string expected = "Refusing to save '" + std::string(kPath) +
                                         "': the key 'Encoding' of "
                                         "its first group '" +
                                         group + "' would make the file unreadable";
            EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
            EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
            EXPECT_THAT(certtest::warnings(), ElementsAre(expected));
            // The refusal comes before anything is written, so the group and the comment of the
            // first case remain.
            EXPECT_EQ(certtest::read_file(kPath), c.contents);
        } else {
            EXPECT_EQ(cert_util_remove_cert_from_properties(c.id), 0);
            EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
        }
        // Holds in both branches: after a refusal [a] is still first, and after a removal the new
        // first group has no Encoding that GLib rejects.
        EXPECT_EQ(glib_load_message(G_KEY_FILE_NONE), "") << "the file loads";
    }
}

TEST(RemoveProperties, NullIdIsAPreconditionFailure) {
    // Returns 1 like other failures, but with a GLib critical in place of a recorded error.
    EXPECT_EQ(cert_util_remove_cert_from_properties(nullptr), 1);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre(HasSubstr(
                    "cert_util_remove_cert_from_properties: assertion 'id != NULL' failed")));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

}  // namespace
