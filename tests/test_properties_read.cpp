// SPDX-License-Identifier: MIT
// Reading property records: one id or all, append-only, partial results.
#include "harness/interpose.h"
#include "test_properties_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StrEq;
using namespace proptest;

using certtest::g_pauses;

namespace {

using Items = std::vector<std::optional<std::string>>;

// The id and all 26 arrays are NULL, and the call still succeeds. Group [a] has no keys and [b]
// only a foreign one, so any key lookup would fail; a key is therefore looked up only for an array
// the caller passed.
TEST(ReadProperties, AllArraysNullWalksBrokenRecordsWithoutReadingKeys) {
    write_properties("[a]\n[b]\nother=1\n");
    EXPECT_EQ(cert_util_get_properties(
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST(ReadProperties, AllRecordsFillEveryArrayInFileOrder) {
    // Group names as the codec writes them: "%5Bz%5D" is the id "[z]".  The
    // PEM value carries escaped line feeds.
    write_properties("# a comment\n" + group_text("m", "1") + group_text("%5Bz%5D", "2") +
                     group_text("a", "3") +
                     "[a]\npem=-----BEGIN X-----\\nAAAA\\n-----END X-----\\n\n");
    // The arrays start empty, so after one read index i in every array belongs to the i-th group
    // of the file.
    Arrays out;
    ASSERT_EQ(out.read(nullptr), 0);
    // The order m, [z], a is that of the file; a sorted result would put "a" before "m".
    EXPECT_THAT(Arrays::items(out.ids()),
                ElementsAre(Optional(std::string("m")), Optional(std::string("[z]")),
                            Optional(std::string("a"))));
    for (const char *key : kKeys) {
        SCOPED_TRACE(key);
        const std::string k = key;
        // pem is left to the check after the loop, because its third value is not "pem-3".
        if (k == "pem") {
            continue;
        }
        EXPECT_EQ(Arrays::items(out.of(k)), (Items{k + "-1", k + "-2", k + "-3"}));
    }
    // The file names [a] twice. GLib merges groups of one name and the last value of a key wins,
    // so "pem-3" gives way to the PEM text while the other keys of that record keep their "-3"
    // values. The file holds a backslash and an n, which the read turns back into line feeds.
    EXPECT_EQ(Arrays::items(out.of("pem")),
              (Items{"pem-1", "pem-2", "-----BEGIN X-----\nAAAA\n-----END X-----\n"}));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST(ReadProperties, OneIdTakesOnlyItsGroupAndDecodesTheId) {
    write_properties(group_text("m", "1") + group_text("a%20b", "2") + group_text("z", "3"));
    Arrays out;
    // The caller passes the plain id; the read has to find it under the group name "a%20b" and
    // return it in plain form.
    ASSERT_EQ(out.read("a b"), 0);
    EXPECT_EQ(Arrays::items(out.ids()), (Items{"a b"}));
    EXPECT_EQ(Arrays::items(out.of("type")), (Items{"type-2"}));
    EXPECT_EQ(Arrays::items(out.of("pem")), (Items{"pem-2"}));
}

TEST(ReadProperties, GroupNameThatDoesNotDecodeGivesANullIdAndNoReport) {
    // A hand-written group: the space is not how the codec writes one.
    write_properties(group_text("hand written", "1") + group_text("b", "2"));
    Arrays out;
    ASSERT_EQ(out.read(nullptr), 0);
    // The undecodable name still takes its place as a NULL element. Without it "b" would move to
    // index 0 and no longer line up with "pem-2" at index 1.
    EXPECT_EQ(Arrays::items(out.ids()), (Items{std::nullopt, "b"}));
    EXPECT_EQ(Arrays::items(out.of("pem")), (Items{"pem-1", "pem-2"}));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST(ReadProperties, MissingKeyStopsTheReadWithExactPartialResults) {
    write_properties(group_text("first", "1") + group_text("x%2Fy", "2", {"signature"}) +
                     group_text("last", "3"));
    struct Case {
        const char *id;
        size_t records_before;  // records fully read before the broken one
    };
    // By id, the broken record is the only one read, so n is 1. Reading all, "first" comes before
    // it, so n is 2; "last" is never reached, or the lengths would be 3.
    for (const Case &c : {Case{"x/y", 0}, Case{nullptr, 1}}) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "(all)");
        cert_util_clear_error();
        certtest::clear_logs();
        Arrays out;
        EXPECT_EQ(out.read(c.id), 1);
        const size_t n = c.records_before + 1;
        EXPECT_EQ(out.ids()->len, n);
        for (const char *key : kKeys) {
            SCOPED_TRACE(key);
            const int pos = key_index(key);
            // The keys are read in record order. Those up to and including "signature" have an
            // element for the broken record, the later ones stop one short: when reading all, 2
            // elements against 1.
            const size_t expected = pos <= key_index("signature") ? n : n - 1;
            EXPECT_EQ(out.of(key)->len, expected);
        }
        // The failed key still appends an element, a NULL, so its array is as long as those filled
        // before it.
        EXPECT_EQ(element(out.of("signature"), n - 1), nullptr);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        const std::string expected =
            "Failed to read value from key 'signature' of group 'x%2Fy': " +
            std::to_string(G_KEY_FILE_ERROR_KEY_NOT_FOUND) + " ";
        ASSERT_NE(cert_util_error_msg(), nullptr);
        EXPECT_THAT(cert_util_error_msg(), HasSubstr(expected));
        // The message has to begin with the expected text. The substring check before it prints
        // both texts when they differ, which this comparison of positions would not.
        EXPECT_EQ(std::string(cert_util_error_msg()).rfind(expected, 0), 0u);
        EXPECT_THAT(certtest::warnings(), ElementsAre(cert_util_error_msg()));
    }
}

TEST(ReadProperties, MissingKeyIsNotNoticedWhenItsArrayIsNotWanted) {
    write_properties(group_text("x", "1", {"signature"}));
    Arrays out;
    // The dropped slot goes to the read as NULL, so the key missing from the file is never asked
    // for. The other 25 slots, ids included, each get their one element.
    out.drop("signature");
    EXPECT_EQ(out.read("x"), 0);
    for (int n = 0; n <= 25; ++n) {
        if (out.slot(n) != nullptr) {
            EXPECT_EQ(out.slot(n)->len, 1u) << "slot " << n;
        }
    }
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST(ReadProperties, ValueThatIsNotUtf8FailsItsRead) {
    // The bad line lands in [x] because group_text ends inside that group. The file still loads;
    // GLib checks the encoding of a value when it is fetched, so the failure is reported for the
    // key.
    write_properties(group_text("x", "1", {"s_CN"}) + "s_CN=\xff\xfe\n");
    Arrays out;
    EXPECT_EQ(out.read("x"), 1);
    EXPECT_EQ(element(out.of("s_CN"), 0), nullptr);
    EXPECT_THAT(cert_util_error_msg(),
                HasSubstr("Failed to read value from key 's_CN' of group 'x': "));
}

TEST(ReadProperties, UnknownIdIsReportedAsTheCallerWroteIt) {
    write_properties(group_text("a", "1"));
    for (const char *content : {"has groups", ""}) {
        SCOPED_TRACE(content);
        // The empty string marks the second round, which swaps the file for one without groups.
        // The comment line keeps its length above zero, so this is not the empty file case.
        if (*content == '\0') {
            write_properties("# only a comment\n");
        }
        cert_util_clear_error();
        Arrays out;
        EXPECT_EQ(out.read("no such [id]"), 1);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        // The message has the id with its space and brackets as passed, not in the encoded form
        // used for group names.
        EXPECT_STREQ(cert_util_error_msg(), "Unknown certificate id 'no such [id]'");
        EXPECT_EQ(out.ids()->len, 0u);
        EXPECT_EQ(out.of("type")->len, 0u);
    }
}

TEST(ReadProperties, EmptyFileHasNoRecordsButNoRecordOfAnId) {
    write_properties("");
    Arrays out;
    EXPECT_EQ(out.read(nullptr), 0);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());

    EXPECT_EQ(out.read("a"), 1);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    // Which of the two depends on whether GLib's loader calls a file of
    // length zero an error.
    ASSERT_NE(cert_util_error_msg(), nullptr);
    EXPECT_THAT(cert_util_error_msg(), AnyOf(StrEq("Failed to open file "
                                                   "'/etc/certs/mgmt/conf/properties.conf', "
                                                   "File is empty"),
                                             StrEq("Unknown certificate id 'a'")));
    // Covers both reads above: neither the successful one nor the failed one added an element.
    EXPECT_EQ(out.ids()->len, 0u);
}

TEST(ReadProperties, FileThatIsNotAKeyFileFailsToOpen) {
    write_properties("this is not a key file\n");
    Arrays out;
    EXPECT_EQ(out.read(nullptr), 1);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    // The reader's message carries no error code, unlike the store's.
    const std::string expected = "Failed to open file '/etc/certs/mgmt/conf/properties.conf', " +
                                 glib_load_message(G_KEY_FILE_KEEP_COMMENTS);
    // The expected reason comes from GLib itself, loading the same file, so the test does not
    // depend on GLib's wording.
    EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
    EXPECT_EQ(out.ids()->len, 0u);
}

TEST(ReadProperties, MissingFileFailsWithTheLockMessageOnlyAndCreatesNothing) {
    certtest::make_store_dirs();
    char *earlier = g_strdup("earlier");
    // The recorder keeps this very pointer and makes no copy, as the pointer comparison below
    // shows; hence the heap string that is not freed here.
    cert_util_error_code_msg(CERT_UTIL_UNKNOWN_REFERENCE, earlier);
    Arrays out;
    EXPECT_EQ(out.read(nullptr), 1);
    EXPECT_EQ(out.read("a"), 1);
    // A read that cannot open the file for locking only logs, once per call. An error recorded
    // earlier stays in place, code and message alike.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_UNKNOWN_REFERENCE);
    EXPECT_EQ(cert_util_error_msg(), earlier);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre(HasSubstr("Failed to open certificate service file"),
                            HasSubstr("Failed to open certificate service file")));
    EXPECT_FALSE(certtest::read_file(kPath).has_value());
}

TEST(ReadProperties, ArraysOnlyGrowAndKeepWhatTheyHeld) {
    write_properties(group_text("a", "1") + group_text("b", "2"));
    Arrays out;
    for (int n = 0; n <= 25; ++n) {
        g_ptr_array_add(out.slot(n), g_strdup("old"));
    }
    ASSERT_EQ(out.read(nullptr), 0);
    EXPECT_EQ(Arrays::items(out.ids()), (Items{"old", "a", "b"}));
    EXPECT_EQ(Arrays::items(out.of("i_OU")), (Items{"old", "i_OU-1", "i_OU-2"}));
    // The second read goes into the same arrays, so "b" is appended again and pem ends with
    // "pem-2" twice.
    ASSERT_EQ(out.read("b"), 0);
    EXPECT_EQ(Arrays::items(out.of("pem")), (Items{"old", "pem-1", "pem-2", "pem-2"}));
}

TEST(ReadProperties, HoldsTheServiceLockOnlyForTheRead) {
    write_properties(group_text("a", "1"));
    const size_t before = open_descriptors();
    Arrays out;
    // One read that succeeds and one that fails, so that both ways out are checked for a leaked
    // descriptor.
    ASSERT_EQ(out.read("a"), 0);
    ASSERT_EQ(out.read("none"), 1);
    EXPECT_EQ(open_descriptors(), before);
    // Released: another descriptor gets the lock at once.
    const int other = open(kPath, O_RDONLY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file, so this second open would conflict even within one
    // process. LOCK_NB turns a lock that is still held into a failure instead of a hang.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST(ReadProperties, ReadWhileTheCallerHoldsTheLockFailsAfterTheRetries) {
    write_properties(group_text("a", "1"));
    int fd = -1;
    // The read opens the file for itself and so waits for a lock its own process holds; it can
    // only run out of tries.
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    g_pauses = 0;
    Arrays out;
    EXPECT_EQ(out.read("a"), 1);
    EXPECT_EQ(g_pauses, 32);
    EXPECT_EQ(out.ids()->len, 0u);
    // A time-out is logged but not recorded as an error, which lets a caller tell a busy lock from
    // a broken file.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to acquire certificate service lock: time out\n"));
    cert_util_unlock(fd);
    EXPECT_EQ(out.read("a"), 0);
}

// The public header's lists of the keys, which the tool uses too.
TEST(PropertyKeys, HeaderListsTheKeysAndTheIdentityInOrder) {
// Turns each name into a quoted string and a comma, so that a key list of the header expands to
// the elements of a braced initializer.
#define CERTTEST_KEY_NAME(name) #name,
    const std::vector<std::string> keys = {CERT_UTIL_PROPERTY_KEYS(CERTTEST_KEY_NAME)};
    const std::vector<std::string> identity = {CERT_UTIL_PROPERTY_IDENTITY_KEYS(CERTTEST_KEY_NAME)};
#undef CERTTEST_KEY_NAME
    // Comparing vectors checks the order too. Slot n of the arrays and value n-1 of a record are
    // matched to their key by position alone.
    EXPECT_EQ(keys, std::vector<std::string>(kKeys.begin(), kKeys.end()));
    EXPECT_EQ(identity, std::vector<std::string>(certtest::kIdentityKeys.begin(),
                                                 certtest::kIdentityKeys.end()));
}

}  // namespace
