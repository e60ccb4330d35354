// SPDX-License-Identifier: MIT
// Certificate registry: listing, updates, lookup and id rules.
#include "harness/harness.h"
#include "harness/interpose.h"
#include "harness/paths.h"

#include "cert_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using certtest::g_fail_fsync;

namespace {

using certtest::kRegistry;
using certtest::kStoreDir;

// The rc of -1 is neither the 0 nor the 1 that the tests expect, so a listing that never ran
// cannot pass for a result. After a success, ids[i] belongs to files[i]; after a failure the two
// may differ in length.
struct Listing {
    int rc = -1;
    std::vector<std::string> ids;
    std::vector<std::string> files;
};

// Makes its own copies, so the result stays valid once the array and its strings are released. The
// array and each element must be non-null, since both are read without a check.
std::vector<std::string> strings_of(const GPtrArray *array) {
    std::vector<std::string> out;
    for (guint i = 0; i < array->len; ++i) {
        out.emplace_back(static_cast<const char *>(g_ptr_array_index(array, i)));
    }
    return out;
}

// Lists the registry and releases the arrays the way a caller must.
Listing list_registry() {
    // Whatever the variables held before is overwritten, never looked at.
    GPtrArray *const stale = reinterpret_cast<GPtrArray *>(0x1);
    // The address 0x1 is never read here. It lets the check after the call tell an output that was
    // left alone from one that was set to null.
    GPtrArray *ids = stale;
    GPtrArray *files = stale;
    Listing listing;
    listing.rc = cert_util_get_ids_and_file_names(&ids, &files);
    // Stops here because strings_of would read through these pointers. The rc is already stored,
    // so the calling test still sees it.
    if (ids == stale || files == stale || ids == nullptr || files == nullptr) {
        ADD_FAILURE() << "the listing must create both arrays";
        return listing;
    }
    listing.ids = strings_of(ids);
    listing.files = strings_of(files);
    // Must come after both copies, because the strings go away together with the array.
    EXPECT_EQ(cert_util_ptr_array_destroy(ids), nullptr);
    EXPECT_EQ(cert_util_ptr_array_destroy(files), nullptr);
    return listing;
}

void write_registry(const std::string &contents) { certtest::write_file(kRegistry, contents); }

// The placeholder keeps an absent file apart from an empty one and shows up in the output of a
// failed comparison.
std::string registry_text() { return certtest::read_file(kRegistry).value_or("<missing>"); }

// The message GLib itself gives when it loads the file at path.
std::string glib_load_message(const std::string &path, int *code = nullptr) {
    // Repeats the load that the tested call made, so the file must still be in the state that call
    // saw, and the load must fail. Taking the text from GLib keeps the expected messages right
    // whatever wording or language GLib uses.
    GKeyFile *key_file = g_key_file_new();
    GError *error = nullptr;
    EXPECT_FALSE(g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, &error));
    std::string message = error != nullptr ? error->message : "";
    if (code != nullptr) {
        *code = error != nullptr ? error->code : -1;
    }
    g_clear_error(&error);
    g_key_file_free(key_file);
    return message;
}

// The message GLib gives for a call on the key file text.
template <typename Call>
std::string glib_message_for(const std::string &contents, Call call) {
    // The contents must load without error, because the wanted message comes from the call made
    // afterwards. The call has to release whatever GLib returns to it; the error is released here.
    GKeyFile *key_file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(key_file, contents.data(), contents.size(),
                                          G_KEY_FILE_NONE, nullptr));
    GError *error = nullptr;
    call(key_file, &error);
    // If the call succeeds, this text ends up in the expected message and the comparison fails
    // instead of crashing on a null error.
    std::string message = error != nullptr ? error->message : "<no error>";
    g_clear_error(&error);
    g_key_file_free(key_file);
    return message;
}

// Wants exactly one warning, equal to the recorded message. Warnings from an earlier case would
// break that, so loops that use this check run start_case first.
void expect_recorded(int code, const std::string &message) {
    EXPECT_EQ(cert_util_error_code(), code);
    // Keeps the next line from building a string from null. ASSERT leaves only this helper, so the
    // calling test goes on.
    ASSERT_NE(cert_util_error_msg(), nullptr);
    EXPECT_EQ(std::string(cert_util_error_msg()), message);
    EXPECT_THAT(certtest::warnings(), ElementsAre(message));
}

// A fresh store, error state and log for one case of a table.
void start_case() {
    // All three resets are needed: a file left behind would change the next case, a recorded error
    // is not replaced by a later one, and old warnings would be counted again.
    certtest::wipe_store();
    cert_util_clear_error();
    certtest::clear_logs();
}

// Looks at the error state only, not at the log, so it also fits the tests in which a refused null
// argument logs a critical message.
void expect_nothing_recorded() {
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
}

// ---- Listing ----------------------------------------------------------------

TEST(Listing, GroupWithoutEntriesListsNothing) {
    write_registry("[Certificates]\n");
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, IsEmpty());
    EXPECT_THAT(listing.files, IsEmpty());
    expect_nothing_recorded();
}

// The order is that of the file, not of the alphabet: zeta is listed before alpha. The comment
// between the two entries does not show up as an entry.
TEST(Listing, EntriesComeInFileOrderAndOtherGroupsAreIgnored) {
    write_registry("# installed certificates\n"
                   "[Other]\nignored=/x\n"
                   "[Certificates]\nzeta=/certs/z.pem\n# note\nalpha=/certs/a.pem\n"
                   "[More]\nalso=/y\n");
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, ElementsAre("zeta", "alpha"));
    EXPECT_THAT(listing.files, ElementsAre("/certs/z.pem", "/certs/a.pem"));
}

// Writes each pair through the add function and reads it back in two ways, by listing and by
// lookup, so encoding and decoding must undo each other.
TEST(Listing, AwkwardIdsAndFileNamesComeBackExactly) {
    write_registry("[Certificates]\n");
    struct Entry {
        std::string id;
        std::string file;
    };
    // The entries use characters that mean something in a key file or in the id encoding:
    // brackets, equals sign, line feed, hash, percent sign, blanks and the empty string. The UTF-8
    // literals are split before the letter e, because a hex escape would otherwise take that
    // letter as another digit.
    const std::vector<Entry> entries = {
        {"[group]", "/certs/plain.pem"},
        {"key=value", " leading and trailing space "},
        {"line\nfeed", "two\nlines\tand\\backslash"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac",
         "/certs/gr\xc3\xbc\xc3\x9f"
         "e.pem"},
        {"", ""},
        {"#not a comment", "=;#[]"},
        {"%41 already escaped", "%41"},
        {" ", "/certs/space.pem"},
    };
    // The entries are added in table order and compared by index below, so this also relies on new
    // ids going to the end of the group.
    for (const Entry &e : entries) {
        ASSERT_EQ(cert_util_add_cert_to_cnf(e.id.c_str(), e.file.c_str()), 0) << e.id;
    }
    const Listing listing = list_registry();
    ASSERT_EQ(listing.rc, 0);
    ASSERT_EQ(listing.ids.size(), entries.size());
    ASSERT_EQ(listing.files.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(listing.ids[i], entries[i].id) << i;
        EXPECT_EQ(listing.files[i], entries[i].file) << i;
        gchar *file = cert_util_get_file_from_id(entries[i].id.c_str());
        ASSERT_NE(file, nullptr) << i;
        EXPECT_EQ(std::string(file), entries[i].file) << i;
        // The lookup result belongs to the caller and has to be released on each pass.
        g_free(file);
    }
    expect_nothing_recorded();
}

// Writes no registry, so the load fails. That both arrays are created all the same is checked
// inside list_registry, which also destroys them.
TEST(Listing, MissingRegistryStillHandsOverEmptyArrays) {
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 1);
    EXPECT_THAT(listing.ids, IsEmpty());
    EXPECT_THAT(listing.files, IsEmpty());
    expect_recorded(CERT_UTIL_ERROR,
                    "Failed to open file '" + kRegistry + "', " + glib_load_message(kRegistry));
}

// The file loads well, but reading the keys of the absent group fails. That is a different error
// from an empty group, which lists nothing and returns 0.
TEST(Listing, RegistryWithoutTheGroupFails) {
    const std::string contents = "[Other]\nkey=/certs/a.pem\n";
    write_registry(contents);
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 1);
    EXPECT_THAT(listing.ids, IsEmpty());
    // The lambda makes the failing GLib call only for its error text. The returned list is null
    // then, which g_strfreev accepts.
    const std::string glib = glib_message_for(contents, [](GKeyFile *kf, GError **e) {
        g_strfreev(g_key_file_get_keys(kf, "Certificates", nullptr, e));
    });
    expect_recorded(CERT_UTIL_ERROR, "Failed to read keys from file '" + kRegistry + "': " + glib);
}

// The sequence %zz has no hex digits and cannot be decoded. The bad id is not added, so both
// arrays stop at one element, and the valid entry after it is not reached.
TEST(Listing, UndecodableKeyEndsTheListingAfterTheEntriesBeforeIt) {
    write_registry("[Certificates]\ngood=/g.pem\nbad%zz=/b.pem\nlater=/l.pem\n");
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 1);
    EXPECT_THAT(listing.ids, ElementsAre("good"));
    EXPECT_THAT(listing.files, ElementsAre("/g.pem"));
    expect_recorded(CERT_UTIL_ERROR, "Failed to decode certificate id");
}

// The id is stored before its value is read. When reading fails, ids holds "good" and "a b" while
// files holds only "/g.pem", so after a failure a caller must not use the length of one array to
// index the other.
TEST(Listing, UnreadableValueLeavesTheIdArrayOneLonger) {
    // Values that GLib cannot read: not UTF-8, and a bad escape sequence
    // (for which GLib hands back a value along with the error: the sanitizer
    // run shows that it is released).
    for (const char *value : {"\xff\xfe.pem", "bad\\_escape.pem"}) {
        SCOPED_TRACE(value);
        start_case();
        // The key is reported as written in the file, not decoded.
        const std::string contents =
            "[Certificates]\ngood=/g.pem\na%20b=" + std::string(value) + "\nlater=/l.pem\n";
        write_registry(contents);
        const Listing listing = list_registry();
        EXPECT_EQ(listing.rc, 1);
        EXPECT_THAT(listing.ids, ElementsAre("good", "a b"));
        EXPECT_THAT(listing.files, ElementsAre("/g.pem"));
        // Asks for the key in its encoded form, as it stands in the file; the decoded "a b" would
        // give an error about a missing key instead.
        const std::string glib = glib_message_for(contents, [](GKeyFile *kf, GError **e) {
            g_free(g_key_file_get_string(kf, "Certificates", "a%20b", e));
        });
        expect_recorded(CERT_UTIL_ERROR,
                        "Failed to read certificate file using id 'a%20b': " + glib);
    }
}

// An unchanged sentinel shows that both arguments are checked before either output is written, so
// a refused call leaves the caller nothing to release.
TEST(Listing, NullOutParametersAreRefusedBeforeAnythingIsCreated) {
    write_registry("[Certificates]\na=/a.pem\n");
    GPtrArray *sentinel = reinterpret_cast<GPtrArray *>(0x1);
    GPtrArray *file = sentinel;
    EXPECT_EQ(cert_util_get_ids_and_file_names(nullptr, &file), 1);
    EXPECT_EQ(file, sentinel);
    GPtrArray *id = sentinel;
    EXPECT_EQ(cert_util_get_ids_and_file_names(&id, nullptr), 1);
    EXPECT_EQ(id, sentinel);
    // With both arguments null only the first check reports, so three calls give three messages
    // and not four.
    EXPECT_EQ(cert_util_get_ids_and_file_names(nullptr, nullptr), 1);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_get_ids_and_file_names: assertion 'id != NULL' failed",
                            "cert_util_get_ids_and_file_names: assertion 'file != NULL' failed",
                            "cert_util_get_ids_and_file_names: assertion 'id != NULL' failed"));
    expect_nothing_recorded();
}

TEST(Listing, DestroyReleasesEveryElementAndReturnsNull) {
    EXPECT_EQ(cert_util_ptr_array_destroy(nullptr), nullptr);
    // An array made this way has no function to free its elements, so releasing the two strings is
    // up to the destroy call.
    GPtrArray *array = g_ptr_array_new();
    g_ptr_array_add(array, g_strdup("one"));
    g_ptr_array_add(array, g_strdup("two"));
    // The sanitizer build reports anything left behind.
    EXPECT_EQ(cert_util_ptr_array_destroy(array), nullptr);
}

// ---- Updates ----------------------------------------------------------------

TEST(Updates, AddToGroupOnlyRegistryGivesOneEntry) {
    write_registry("[Certificates]\n");
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/certs/web.pem"), 0);
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, ElementsAre("web"));
    EXPECT_THAT(listing.files, ElementsAre("/certs/web.pem"));
    expect_nothing_recorded();
}

// Saving writes the loaded key file anew, which loses comments but keeps the other groups with
// their values. No id or value here contains a hash sign, so one found in the text could only come
// from a comment.
TEST(Updates, AddCreatesTheGroupAndKeepsOtherGroupsButNotComments) {
    write_registry("# keep me?\n[Other]\n# and me?\nname=value with spaces\n");
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/certs/web.pem"), 0);
    const std::string text = registry_text();
    EXPECT_THAT(text, Not(HasSubstr("#")));
    // Parses the saved text instead of comparing it, so the test does not depend on where the new
    // group is placed.
    GKeyFile *key_file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    gchar *other = g_key_file_get_string(key_file, "Other", "name", nullptr);
    EXPECT_STREQ(other, "value with spaces");
    g_free(other);
    gchar *entry = g_key_file_get_string(key_file, "Certificates", "web", nullptr);
    EXPECT_STREQ(entry, "/certs/web.pem");
    g_free(entry);
    g_key_file_free(key_file);
}

// The second add changes the value where it stands: web stays behind first and is not listed
// twice.
TEST(Updates, AddingAnIdAgainReplacesItsFileName) {
    write_registry("[Certificates]\nfirst=/1.pem\n");
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/old.pem"), 0);
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/new.pem"), 0);
    const Listing listing = list_registry();
    EXPECT_THAT(listing.ids, ElementsAre("first", "web"));
    EXPECT_THAT(listing.files, ElementsAre("/1.pem", "/new.pem"));
}

// An add does not create a missing registry. No value in contents means that the case leaves the
// file absent.
TEST(Updates, AddFailsOnMissingOrUnloadableRegistryAndWritesNothing) {
    struct Case {
        const char *name;
        std::optional<std::string> contents;
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"not a key file", "this is not a key file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        // The directory must exist even when no file is written, so that the failure is due to the
        // missing file and the directory can be listed.
        ASSERT_EQ(g_mkdir_with_parents(kStoreDir.c_str(), 0755), 0);
        if (c.contents) {
            write_registry(*c.contents);
        }
        // Comparing the directory listing as well as the file catches a temporary file that a
        // failed add leaves behind.
        const std::vector<std::string> before = certtest::list_dir(kStoreDir);
        EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/certs/web.pem"), 1);
        EXPECT_EQ(certtest::list_dir(kStoreDir), before);
        EXPECT_EQ(certtest::read_file(kRegistry), c.contents);
        int code = 0;
        // The add message has the numeric GLib error code in front of the text, which the message
        // of a failed listing does not have.
        const std::string glib = glib_load_message(kRegistry, &code);
        expect_recorded(CERT_UTIL_ERROR, "Failed to open file '" + kRegistry + "', " +
                                             std::to_string(code) + " " + glib);
    }
}

TEST(Updates, AddRefusesFileNameThatWouldNotReadBack) {
    // The comment line serves as a marker: a rewrite would drop it, so equal text afterwards
    // proves that the file was not saved again, not merely that its entries are the same.
    const std::string contents = "# comment\n[Certificates]\na=/a.pem\n";
    const struct {
        const char *file_name;
        const char *why;
    } cases[] = {
        {"/certs/\xff.pem", "is not valid UTF-8"},
        // The reader skips a leading form feed; the writer does not escape it.
        {"\fweb.pem", "begins with a form feed, which the key file cannot keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        start_case();
        write_registry(contents);
        EXPECT_EQ(cert_util_add_cert_to_cnf("web", c.file_name), 1);
        EXPECT_EQ(registry_text(), contents);
        expect_recorded(CERT_UTIL_ERROR, std::string("Refusing the file name of certificate id "
                                                     "'web': it ") +
                                             c.why);
        // The registry still lists.
        const Listing listing = list_registry();
        EXPECT_EQ(listing.rc, 0);
        EXPECT_THAT(listing.ids, ElementsAre("a"));
    }
    // A form feed further in reads back as it is.
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "w\feb.pem"), 0);
    // The last case left only the entry a in the registry, so the accepted name comes second in
    // the list.
    EXPECT_THAT(list_registry().files, ElementsAre("/a.pem", "w\feb.pem"));
}

// GLib refuses to load a file whose first group has a key "Encoding" with
// any value but "UTF-8", so that entry would lock everyone out.
TEST(Updates, AddRefusesTheIdWhoseKeyGLibReadsAsTheEncoding) {
    // Certificates is the first group here, which is where GLib looks for the encoding key.
    const std::string contents = "[Certificates]\na=/a.pem\n";
    write_registry(contents);
    EXPECT_EQ(cert_util_add_cert_to_cnf("Encoding", "/certs/enc.pem"), 1);
    // The refusal must come before the save, since a file with that entry could not be loaded
    // again to take it out.
    EXPECT_EQ(registry_text(), contents);
    expect_recorded(CERT_UTIL_ERROR, "Refusing certificate id 'Encoding': its entry would make "
                                     "the registry unreadable");
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, ElementsAre("a"));
    // Only that exact key is special.
    EXPECT_EQ(cert_util_add_cert_to_cnf("encoding", "/certs/enc.pem"), 0);
    EXPECT_THAT(list_registry().ids, ElementsAre("a", "encoding"));
}

TEST(Updates, RemoveKeepsOtherEntriesAndGroupsButDropsComments) {
    // The removed entry lies between two others, so the result also shows that the neighbours keep
    // their order.
    write_registry("# header\n[Certificates]\na=/a.pem\n# about b\nb=/b.pem\nc=/c.pem\n"
                   "[Other]\nx=1\n");
    EXPECT_EQ(cert_util_remove_cert_from_cnf("b"), 0);
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, ElementsAre("a", "c"));
    EXPECT_THAT(listing.files, ElementsAre("/a.pem", "/c.pem"));
    const std::string text = registry_text();
    EXPECT_THAT(text, Not(HasSubstr("#")));
    EXPECT_THAT(text, HasSubstr("[Other]\nx=1\n"));
    expect_nothing_recorded();
}

// GLib finds only the last line of a key that a file names twice, yet keeps
// the earlier lines, and the next load finds them again.  A removal takes
// them all, so that the id it reports removed is gone.
TEST(Updates, RemoveTakesEveryLineOfAnIdNamedMoreThanOnce) {
    // In the first case, removing just the last web line would leave the one with the byte 0xff,
    // and the listing would fail with 1. In the second, the web lines are spread over two blocks
    // of the same group, with another group between them.
    const struct {
        const char *name;
        std::string contents;
    } cases[] = {
        // The earlier line, not UTF-8, would make every listing fail.
        {"twice in the group", "[Certificates]\nweb=\xff\nca=ca.pem\nweb=web.pem\n"},
        {"in the group named twice", "[Certificates]\nweb=a.pem\nca=ca.pem\n[Other]\nx=1\n"
                                     "[Certificates]\nweb=b.pem\nweb=c.pem\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        write_registry(c.contents);
        EXPECT_EQ(cert_util_remove_cert_from_cnf("web"), 0);
        expect_nothing_recorded();
        const Listing listing = list_registry();
        EXPECT_EQ(listing.rc, 0);
        EXPECT_THAT(listing.ids, ElementsAre("ca"));
        EXPECT_THAT(listing.files, ElementsAre("ca.pem"));
        // Searches the raw text, because a leftover line could be hidden from GLib calls that find
        // only the last one. Nothing else in these contents contains "web".
        EXPECT_THAT(registry_text(), Not(HasSubstr("web")));
        // Gone, so a second removal finds nothing.
        EXPECT_EQ(cert_util_remove_cert_from_cnf("web"), 1);
    }
}

// The group header has to stay. Without it the next listing would fail for want of the group
// instead of returning 0 with no entries.
TEST(Updates, RemovingTheLastEntryKeepsTheGroup) {
    write_registry("[Certificates]\nonly=/only.pem\n");
    EXPECT_EQ(cert_util_remove_cert_from_cnf("only"), 0);
    EXPECT_THAT(registry_text(), HasSubstr("[Certificates]"));
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_THAT(listing.ids, IsEmpty());
}

TEST(Updates, RemoveWithoutEntryNamesTheEncodedIdAndChangesNothing) {
    struct Case {
        const char *name;
        std::string contents;
    };
    // In the second case the very key exists, but in another group, and must not be touched. The
    // comment line in both would be lost if the file were saved without need.
    const Case cases[] = {
        {"no such entry", "# comment\n[Certificates]\na=/a.pem\n"},
        {"no group", "# comment\n[Other]\nno%20such=/a.pem\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        write_registry(c.contents);
        EXPECT_EQ(cert_util_remove_cert_from_cnf("no such"), 1);
        EXPECT_EQ(registry_text(), c.contents);
        // The key is spelled encoded, with the blank as %20, since GLib puts the key it was given
        // into its message.
        const std::string glib = glib_message_for(c.contents, [](GKeyFile *kf, GError **e) {
            g_key_file_remove_key(kf, "Certificates", "no%20such", e);
        });
        expect_recorded(CERT_UTIL_ERROR, "Failed to delete key 'no%20such': " + glib);
    }
}

// A failed removal does not leave a new registry behind, and its message starts differently from
// those of a failed add or listing.
TEST(Updates, RemoveFailsOnMissingRegistry) {
    EXPECT_EQ(cert_util_remove_cert_from_cnf("web"), 1);
    EXPECT_FALSE(certtest::read_file(kRegistry).has_value());
    expect_recorded(CERT_UTIL_ERROR,
                    "Failed to read in '" + kRegistry + "': " + glib_load_message(kRegistry));
}

TEST(Updates, FailedWriteIsReportedAndLeavesTheRegistry) {
    const std::string contents = "# comment\n[Certificates]\na=/a.pem\n";
    struct Case {
        const char *name;
        int (*update)();
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in the struct.
    const Case cases[] = {
        {"add", [] { return cert_util_add_cert_to_cnf("b", "/b.pem"); }},
        {"remove", [] { return cert_util_remove_cert_from_cnf("a"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        write_registry(contents);
        // The flag is set for the update alone, so that preparing the file is not affected. The
        // result is kept in rc so the flag can be cleared before any check; the ASSERT below may
        // leave the test early, and the flag would then stay set for later tests.
        g_fail_fsync = true;
        const int rc = c.update();
        g_fail_fsync = false;
        EXPECT_EQ(rc, 1);
        // The update had already been asked for when saving failed, so the old file must survive
        // whole, comment included.
        EXPECT_EQ(registry_text(), contents);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        ASSERT_NE(cert_util_error_msg(), nullptr);
        // Only the start is compared, because the rest of the text comes from the failed save and
        // is not fixed by this test.
        EXPECT_THAT(cert_util_error_msg(), StartsWith("Failed to save '" + kRegistry + "': "));
    }
}

// Each refused call returns 1 and logs one critical message that names the argument. It does not
// record an error, so the return value is the only sign a caller gets.
TEST(Updates, NullArgumentsAreRefused) {
    const std::string contents = "[Certificates]\na=/a.pem\n";
    write_registry(contents);
    EXPECT_EQ(cert_util_add_cert_to_cnf(nullptr, "/x.pem"), 1);
    EXPECT_EQ(cert_util_add_cert_to_cnf("x", nullptr), 1);
    EXPECT_EQ(cert_util_remove_cert_from_cnf(nullptr), 1);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_add_cert_to_cnf: assertion 'id != NULL' failed",
                            "cert_util_add_cert_to_cnf: assertion 'file_name != NULL' failed",
                            "cert_util_remove_cert_from_cnf: assertion 'id != NULL' failed"));
    EXPECT_EQ(registry_text(), contents);
    expect_nothing_recorded();
}

// ---- Lookup -----------------------------------------------------------------

TEST(Lookup, KnownIdGivesACopyOfItsFileName) {
    write_registry("[Certificates]\na=/a.pem\nweb=/certs/web.pem\n");
    gchar *file = cert_util_get_file_from_id("web");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, "/certs/web.pem");
    g_free(file);
    expect_nothing_recorded();
    // A successful lookup must not log either, which the check of the error state alone would not
    // show.
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST(Lookup, UnknownIdRecordsCodeFour) {
    // The second registry has the group but no entries; it must give the same answer as one that
    // holds only other ids.
    for (const char *contents : {"[Certificates]\na=/a.pem\n", "[Certificates]\n"}) {
        SCOPED_TRACE(contents);
        start_case();
        write_registry(contents);
        EXPECT_EQ(cert_util_get_file_from_id("web"), nullptr);
        expect_recorded(CERT_UTIL_UNKNOWN_REFERENCE, "Unknown certificate reference 'web'");
    }
}

// The first recorded error is kept: the later failure changes neither code nor message and can be
// seen only in the log and in the null result.
TEST(Lookup, UnknownIdIsOnlyLoggedWhenAnErrorIsRecorded) {
    write_registry("[Certificates]\na=/a.pem\n");
    cert_util_error_code_msg(CERT_UTIL_ERROR, g_strdup("earlier"));
    EXPECT_EQ(cert_util_get_file_from_id("web"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(), "earlier");
    // Exactly one warning is expected, so recording the earlier error directly, as done above,
    // must not have logged anything.
    EXPECT_THAT(certtest::warnings(), ElementsAre("Unknown certificate reference 'web'"));
}

// The message is the one a failed listing gives. As expect_recorded allows a single warning, no
// "Unknown certificate reference" may follow it.
TEST(Lookup, MissingRegistryReportsTheListingFailureOnly) {
    EXPECT_EQ(cert_util_get_file_from_id("web"), nullptr);
    expect_recorded(CERT_UTIL_ERROR,
                    "Failed to open file '" + kRegistry + "', " + glib_load_message(kRegistry));
}

TEST(Lookup, NullIdIsRefused) {
    EXPECT_EQ(cert_util_get_file_from_id(nullptr), nullptr);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_get_file_from_id: assertion 'id != NULL' failed"));
    expect_nothing_recorded();
}

// ---- Id rules ---------------------------------------------------------------

struct Op {
    // Has to stay the first member, because the check gets only an address, a count and a stride
    // and reads the id at the start of each record.
    const char *id;
    long payload[3];  // makes the stride larger than a pointer
};

// Returns 1 if an id is repeated and 0 if not. The stride is the size of the whole record, 32
// bytes where pointers and long take 8 bytes each.
int once_per_op(const std::vector<Op> &ops) {
    return cert_util_id_once_per_op(ops.data(), static_cast<int>(ops.size()),
                                    static_cast<int>(sizeof(Op)));
}

TEST(IdRules, OncePerOpFindsRepeatedNonNullIds) {
    struct Case {
        std::vector<const char *> ids;
        int expected;
    };
    // Null ids do not count as equal to each other, nor do they end the search: A, null, A is
    // still a repeat. The comparison is exact, so "A", "a" and "A " are three different ids.
    const Case cases[] = {
        {{"A", nullptr, "A"}, 1},  {{"A", nullptr, "B"}, 0},
        {{nullptr, nullptr}, 0},   {{"A"}, 0},
        {{"A", "B", "C", "B"}, 1}, {{"A", "a", "A "}, 0},
        {{"A", "A"}, 1},           {{nullptr, "B", "B"}, 1},
    };
    for (const Case &c : cases) {
        std::vector<Op> ops;
        std::string trace;
        for (const char *id : c.ids) {
            // The other members are no ids: read as pointers they would crash.
            ops.push_back({id, {0x41, 0x41, 0x41}});
            trace += id != nullptr ? id : "NULL";
            trace += ",";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(once_per_op(ops), c.expected);
    }
}

// A repeated id right behind its first occurrence, at the start, in the
// middle and at the end, below and above the number of records at which
// the check changes its method.
TEST(IdRules, OncePerOpFindsAnIdRepeatedRightBehindItself) {
    for (const int count : {2, 3, 15, 16, 17, 18, 64}) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.push_back("id-" + std::to_string(i));
        }
        std::vector<Op> ops;
        // The records point into the strings of names, so that vector has to be complete first;
        // growing it later could move the strings and leave the pointers invalid.
        for (const std::string &name : names) {
            ops.push_back({name.c_str(), {0, 0, 0}});
        }
        SCOPED_TRACE(count);
        // The unchanged records must give 0, so that each 1 below is due to the one id that is
        // replaced.
        EXPECT_EQ(once_per_op(ops), 0);
        // Gives the index of the first of the two equal ids. For 17 records these are 0, 7 and 15,
        // so the pairs are 0 and 1, 7 and 8, 15 and 16; for 2 records all three are 0.
        for (const int first : {0, count / 2 - 1, count - 2}) {
            if (first < 0) {
                continue;
            }
            SCOPED_TRACE(first);
            // Starts from the unchanged records on each pass, so there is never more than one
            // repeat to find.
            std::vector<Op> repeated = ops;
            const std::string copy = names[first];  // equal, not the same pointer
            repeated[first + 1].id = copy.c_str();
            EXPECT_EQ(once_per_op(repeated), 1);
        }
    }
}

// The base is null, so reading even one record would crash. The count of -3 must not be taken for
// a large unsigned number.
TEST(IdRules, OncePerOpReadsNoRecordForNonPositiveCounts) {
    EXPECT_EQ(cert_util_id_once_per_op(nullptr, 0, 8), 0);
    EXPECT_EQ(cert_util_id_once_per_op(nullptr, -3, 8), 0);
}

TEST(IdRules, OncePerOpOnManyRecordsAndUnalignedStride) {
    // Records of 9 bytes: the id pointers are not aligned.
    constexpr int kStride = 9;
    constexpr int kCount = 1000;
    std::vector<std::string> names;
    for (int i = 0; i < kCount; ++i) {
        names.push_back("cert-" + std::to_string(i));
    }
    auto run = [&](const std::vector<const char *> &ids) {
        // Starting one byte in and using a stride of 9 puts the pointers at offsets 1, 10, 19 and
        // so on. Bytes not covered by a pointer keep the filler 0xAB, so an id read from the wrong
        // place would be a wild pointer.
        std::vector<unsigned char> buffer(ids.size() * kStride + 1, 0xAB);
        for (size_t i = 0; i < ids.size(); ++i) {
            // Copied as bytes, because storing a pointer through an unaligned address is undefined
            // behaviour.
            std::memcpy(buffer.data() + 1 + i * kStride, &ids[i], sizeof ids[i]);
        }
        return cert_util_id_once_per_op(buffer.data() + 1, static_cast<int>(ids.size()), kStride);
    };
    std::vector<const char *> ids;
    for (const std::string &n : names) {
        ids.push_back(n.c_str());
    }
    EXPECT_EQ(run(ids), 0);
    // An equal string at another address still counts.
    const std::string copy = names.front();
    // Replaces cert-999 by a copy of cert-0, which puts the two equal ids at the far ends of the
    // 1000 records.
    ids.back() = copy.c_str();
    EXPECT_EQ(run(ids), 1);
    // A thousand null ids must not be taken for a repeat, also when there are many records.
    std::vector<const char *> nulls(kCount, nullptr);
    EXPECT_EQ(run(nulls), 0);
    // A few records behave the same.
    EXPECT_EQ(run({names[0].c_str(), nullptr, copy.c_str()}), 1);
}

// Only the whole text counts as reserved: a trailing blank, other letter case or a missing ending
// gives 0.
TEST(IdRules, ReservedReferencesAreExact) {
    struct Case {
        const char *id;
        int expected;
    };
    const Case cases[] = {
        {"Orlo device ID ECC-P256 (802.1AR)", 1},
        {"Orlo device ID RSA-2048 (802.1AR)", 1},
        {"Orlo device ID RSA-4096 (802.1AR)", 1},
        {"Orlo device ID RSA-2048 (802.1AR) ", 0},
        {"orlo device id rsa-2048 (802.1ar)", 0},
        {"Orlo device ID RSA-2048", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id != nullptr ? c.id : "NULL");
        EXPECT_EQ(cert_util_is_reserved_id(c.id), c.expected);
    }
    // Null is an ordinary input here that simply gives 0. Unlike the functions that refuse null,
    // this one must not log a critical message.
    EXPECT_THAT(certtest::logs(), IsEmpty());
}

}  // namespace
