// SPDX-License-Identifier: MIT
// Subject-field limits, PEM body extraction, removal of one character.
#include "harness/harness.h"

#include "cert_util.h"
#include "fn_deleter.h"

#include <stdarg.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- The formats that reach g_log ---------------------------------------------

namespace {
// Feeds tables of inputs to the library's text helpers and compares the return value, the log
// lines and the recorded error state. The g_log defined below stands in front of GLib's own: it
// stores the format in g_log_formats and hands the call on to g_logv, so the normal log handling
// still takes place. Captured lines and formats add up from call to call, so the loops that
// compare them exactly clear them before each call. Strings that a helper returns go into Result,
// which releases them with g_free.
std::vector<std::string> g_log_formats;  // every format passed to g_log
}  // namespace

// Sees the library's g_log calls through the PLT and passes them on.
extern "C" void g_log(const gchar *log_domain, GLogLevelFlags log_level, const gchar *format, ...) {
    // A std::string must not be built from a null pointer, so a null format is stored as "".
    g_log_formats.emplace_back(format != nullptr ? format : "");
    va_list args;
    va_start(args, format);
    // The arguments are already a va_list, which g_logv takes; calling g_log here would enter this
    // same function again without end.
    g_logv(log_domain, log_level, format, args);
    va_end(args);
}

namespace {

using Result = std::unique_ptr<char, certutil::FnDeleter<g_free>>;

// The unit is a string and not a char, so that a character of several bytes can be repeated: 129
// times the two-byte e acute gives 258 bytes. Zero or fewer times gives "".
std::string repeat(const std::string &unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// The text helpers never touch the error state.
void expect_nothing_recorded() {
    // The message is expected to be a null pointer, not an empty string. Both checks are EXPECT,
    // so a failure of the first still lets the second report.
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
}

// ---- Subject-field limits ---------------------------------------------------

constexpr int kFieldCount = 5;

// One row of the limit table: value goes into the field at position while the other four stay
// null. A result of 0 means accepted, 1 refused.
struct DnCase {
    int position;  // 0..4: state, locality, organization, unit, common name
    std::string value;
    int result;
    const char *message;  // nullptr: nothing logged
};

int validate_one(int position, const char *value) {
    // The empty braces set all five pointers to null, so only the field under test can cause a
    // refusal. position must lie in 0..4, as it indexes the array unchecked.
    const char *fields[kFieldCount] = {};
    fields[position] = value;
    return cert_util_validate_dn(fields[0], fields[1], fields[2], fields[3], fields[4]);
}

// Each limit is tried at its exact value and one above. The e acute rows tell characters from
// bytes: 128 of them are 256 bytes and still pass as a locality, so a check that counted bytes
// would fail here.
TEST(ValidateDn, LimitsCountCharactersPerField) {
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    const DnCase cases[] = {
        {0, repeat("a", 128), 0, nullptr},
        {0, repeat("a", 129), 1, "State or province must not exceed 128 characters"},
        {1, repeat(e_acute, 128), 0, nullptr},
        {1, repeat(e_acute, 129), 1, "Locality must not exceed 128 characters"},
        {2, repeat("a", 64), 0, nullptr},
        {2, repeat("a", 65), 1, "Organization must not exceed 64 characters"},
        {3, repeat("a", 64), 0, nullptr},
        {3, repeat("a", 65), 1, "Organizational Unit must not exceed 64 characters"},
        {4, repeat(e_acute, 64), 0, nullptr},
        {4, repeat("a", 65), 1, "Common Name must not exceed 64 characters"},
        {4, "", 0, nullptr},
    };
    for (const DnCase &c : cases) {
        SCOPED_TRACE("field " + std::to_string(c.position) + ", " + std::to_string(c.value.size()) +
                     " bytes");
        // Without this, the warning of an earlier row would still be in the list and break the
        // exact comparison below.
        certtest::clear_logs();
        EXPECT_EQ(validate_one(c.position, c.value.c_str()), c.result);
        if (c.message != nullptr) {
            EXPECT_THAT(certtest::warnings(), ElementsAre(c.message));
        } else {
            EXPECT_THAT(certtest::warnings(), IsEmpty());
        }
    }
    // Null stands for a field that is not given, so five nulls are accepted.
    EXPECT_EQ(cert_util_validate_dn(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    expect_nothing_recorded();
}

// Each message is logged through its own format, with the log prefix and the
// limit as its arguments.
TEST(ValidateDn, MessagesUseTheirOwnFormatWithPrefixAndLimit) {
    const char *const formats[kFieldCount] = {
        "%sState or province must not exceed %d characters",
        "%sLocality must not exceed %d characters",
        "%sOrganization must not exceed %d characters",
        "%sOrganizational Unit must not exceed %d characters",
        "%sCommon Name must not exceed %d characters",
    };
    // 129 characters exceed the larger limit of 128 as well as the 64 of the last three fields, so
    // one value gets every field refused.
    const std::string long_value = repeat("a", 129);
    for (int position = 0; position < kFieldCount; ++position) {
        SCOPED_TRACE(formats[position]);
        // The formats of earlier tests and of the previous position are still in the vector.
        g_log_formats.clear();
        EXPECT_EQ(validate_one(position, long_value.c_str()), 1);
        EXPECT_THAT(g_log_formats, ElementsAre(formats[position]));
    }
}

TEST(ValidateDn, OnlyTheFirstFieldOverItsLimitIsLogged) {
    const std::string long_value = repeat("a", 200);
    // Organization and common name are both 200 characters long, over their limit of 64. The one
    // expected warning shows that the check stops at the first of them in argument order.
    EXPECT_EQ(cert_util_validate_dn("ok", nullptr, long_value.c_str(), "ok", long_value.c_str()),
              1);
    EXPECT_THAT(certtest::warnings(), ElementsAre("Organization must not exceed 64 characters"));
    expect_nothing_recorded();
}

// Characters cannot be counted in a field that is not UTF-8 (a truncated
// sequence at its end would carry the count over the NUL): it is refused.
TEST(ValidateDn, FieldThatIsNotUtf8IsRefusedAndNamed) {
    const char *const names[kFieldCount] = {"State or province", "Locality", "Organization",
                                            "Organizational Unit", "Common Name"};
    // A two-byte sequence cut after its lead byte, a byte that UTF-8 never uses, and a three-byte
    // sequence that lacks its last byte.
    const std::vector<std::string> bad = {"ab\xC3", "\xFF", "a\xE2\x82"};
    for (int position = 0; position < kFieldCount; ++position) {
        for (const std::string &value : bad) {
            SCOPED_TRACE(names[position]);
            certtest::clear_logs();
            EXPECT_EQ(validate_one(position, value.c_str()), 1);
            EXPECT_THAT(certtest::warnings(),
                        ElementsAre(std::string(names[position]) + " must be valid UTF-8"));
        }
    }
    expect_nothing_recorded();
}

// ---- PEM body ---------------------------------------------------------------

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

TEST(RemovePemHeaders, BodyBetweenFirstBeginAndNextEnd) {
    const std::string b = kBegin;
    const std::string e = kEnd;
    struct Case {
        const char *name;
        std::string contents;
        const char *expected;  // nullptr: no result
    };
    // Only spaces and line feeds are dropped from the body, so "\r\nAB CD\r\nEF\r\n" becomes
    // "\rABCD\rEF\r". An empty body gives "", whereas a missing marker gives null; callers can
    // tell the two apart.
    const Case cases[] = {
        {"spaces and line feeds dropped", b + "\nAB CD\nEF\n" + e + "\n", "ABCDEF"},
        {"carriage returns kept", b + "\r\nAB CD\r\nEF\r\n" + e + "\r\n", "\rABCD\rEF\r"},
        {"tabs and other bytes kept", b + "\tA+/=\xC3\xA9 \n" + e, "\tA+/=\xC3\xA9"},
        {"text around the block ignored", "junk\n" + b + "XY" + e + "tail", "XY"},
        {"only the first of two blocks", b + "\nFIRST\n" + e + "\n" + b + "\nSECOND\n" + e + "\n",
         "FIRST"},
        {"end directly after begin", b + e, ""},
        {"body of only spaces and line feeds", b + " \n \n" + e, ""},
        {"end missing", b + "\nAB\n", nullptr},
        {"begin missing", "AB\n" + e, nullptr},
        {"end only before begin", e + "\n" + b + "\nAB\n", nullptr},
        {"empty contents", "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result out(cert_util_remove_pem_headers(c.contents.c_str(), kBegin, kEnd));
        if (c.expected == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            // ASSERT leaves the whole test here, so the remaining rows do not run after an
            // unexpected null.
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out.get(), c.expected);
        }
    }
    // A marker that is not found is an ordinary null result: it logs no line and records no error.
    EXPECT_THAT(certtest::logs(), IsEmpty());
    expect_nothing_recorded();
}

// The end is searched from the start of the begin marker: an end text inside
// the begin marker ends the body before it starts.
TEST(RemovePemHeaders, EndTextInsideBeginMarkerGivesEmptyBody) {
    // The begin marker fills offsets 0 to 6, so the body would start at 7, but the first "END" is
    // at offset 2. The length 2 - 7 would be negative; the result must be "" instead.
    Result out(cert_util_remove_pem_headers("<<END>>body END", "<<END>>", "END"));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), "");
}

TEST(RemovePemHeaders, NullArgumentsAreReportedInOrder) {
    // The first call has three null arguments yet adds only the message for contents: the checks
    // stop at the first that fails.
    EXPECT_EQ(cert_util_remove_pem_headers(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(cert_util_remove_pem_headers("x", nullptr, nullptr), nullptr);
    EXPECT_EQ(cert_util_remove_pem_headers("x", kBegin, nullptr), nullptr);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_remove_pem_headers: assertion 'contents != NULL' failed",
                            "cert_util_remove_pem_headers: assertion 'begin != NULL' failed",
                            "cert_util_remove_pem_headers: assertion 'end != NULL' failed"));
    expect_nothing_recorded();
}

// ---- Removing one character ---------------------------------------------------

TEST(RemoveCharacter, CopiesAllOtherBytes) {
    // Removing '\0' changes nothing, since the terminator is not part of the text. Matching goes
    // by byte, so taking \xA9 out of an e acute leaves a lone \xC3 behind.
    const struct {
        const char *contents;
        char c;
        const char *expected;
    } cases[] = {
        {"a,b,,c", ',', "abc"},         {",,,", ',', ""}, {"a,b", '\0', "a,b"}, {"", ',', ""},
        {"\xC3\xA9x", '\xA9', "\xC3x"},  // bytes above 0x7F match as chars
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contents);
        Result out(cert_util_remove_character(c.contents, c.c));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.expected);
    }
    EXPECT_EQ(cert_util_remove_character(nullptr, ','), nullptr);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_remove_character: assertion 'contents != "
                            "NULL' failed"));
    expect_nothing_recorded();
}

}  // namespace
