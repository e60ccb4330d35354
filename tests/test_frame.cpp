// SPDX-License-Identifier: MIT
// Error state and fixed locations.
#include "harness/harness.h"

#include "cert_util.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---- Fixed locations and names ---------------------------------------------

struct Accessor {
    const char *name;
    const char *(*get)();
    const char *expected;
};

const Accessor kAccessors[] = {
    {"cert_root_path", cert_util_get_cert_root_path, "/etc/certs/"},
    {"store_path", cert_util_get_store_path, "/etc/certs/mgmt/store/"},
    {"ca_path", cert_util_get_ca_path, "/etc/certs/mgmt/ca/"},
    {"global_crl_full", cert_util_get_global_crl_full, "/etc/certs/mgmt/crl/"},
    {"global_crl_path", cert_util_get_global_crl_path, "/etc/certs/mgmt/crl/crl.pem"},
    {"cert_conf_full", cert_util_get_cert_conf_full, "/etc/certs/mgmt/store/certificates.conf"},
    {"properties_conf_full", cert_util_get_properties_conf_full,
     "/etc/certs/mgmt/conf/properties.conf"},
    {"cert_set_conf_full", cert_util_get_cert_set_conf_full,
     "/etc/certs/mgmt/conf/certificate_set.conf"},
    {"install_ca_certificates_full", cert_util_get_install_ca_certificates_full,
     "/etc/certs/mgmt/store/install_ca_certificates"},
    {"digicert_full", cert_util_get_digicert_full, "/usr/share/ca-certificates/digicert"},
    {"verisign_full", cert_util_get_verisign_full, "/usr/share/ca-certificates/verisign"},
    {"globalsign_full", cert_util_get_globalsign_full, "/usr/share/ca-certificates/globalsign"},
    {"entrust_full", cert_util_get_entrust_full, "/usr/share/ca-certificates/entrust"},
    {"use_cert", cert_util_use_cert, "mgmt/store"},
    {"use_ca", cert_util_use_ca, "mgmt/ca"},
    {"cert_grp", cert_util_get_cert_grp, "Certificates"},
    {"type_cert", cert_util_type_cert, "cert"},
    {"type_ca", cert_util_type_ca, "ca"},
};

TEST(FixedLocations, EachAccessorReturnsItsExactStaticString) {
    for (const Accessor &a : kAccessors) {
        SCOPED_TRACE(a.name);
        const char *first = a.get();
        EXPECT_STREQ(first, a.expected);
        EXPECT_EQ(a.get(), first) << "same pointer on every call";
    }
}

TEST(FixedLocations, AppPermIsDecimal750) {
    EXPECT_EQ(cert_util_get_app_perm(), 750);
    EXPECT_EQ(cert_util_get_app_perm(), 0x2EE);
    EXPECT_NE(cert_util_get_app_perm(), 0750);
}

TEST(FixedLocations, RootJoinedWithStoreIsStorePathWithoutSlash) {
    const std::string joined = std::string(cert_util_get_cert_root_path()) + cert_util_use_cert();
    const std::string store = cert_util_get_store_path();
    EXPECT_EQ(joined + "/", store);
    EXPECT_EQ(std::string(cert_util_get_cert_root_path()) + cert_util_use_ca() + "/",
              cert_util_get_ca_path());
}

// ---- Error state -----------------------------------------------------------

TEST(ErrorState, FreshStateIsEmpty) {
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
    cert_util_clear_error();  // clearing an empty state keeps it empty
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
}

TEST(ErrorState, DirectRecordReplacesAndStoresThePointerItself) {
    char *first = g_strdup("first");
    cert_util_error_code_msg(CERT_UTIL_ERROR, first);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_EQ(cert_util_error_msg(), first);

    // A direct call replaces a recorded error (the old message is freed:
    // the sanitizer build catches a leak or a double free here).
    char *second = g_strdup("second");
    cert_util_error_code_msg(CERT_UTIL_ALREADY_INSTALLED, second);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ALREADY_INSTALLED);
    EXPECT_EQ(cert_util_error_msg(), second);

    cert_util_clear_error();
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
    EXPECT_THAT(certtest::criticals(), IsEmpty());
}

TEST(ErrorState, RecordingTheStoredMessageAgainKeepsItAlive) {
    char *message = g_strdup("stored");
    cert_util_error_code_msg(CERT_UTIL_ERROR, message);
    cert_util_error_code_msg(CERT_UTIL_ALREADY_INSTALLED, message);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ALREADY_INSTALLED);
    EXPECT_STREQ(cert_util_error_msg(), "stored");  // no use after free
    cert_util_clear_error();
}

TEST(ErrorState, PreconditionsRunInOrderAndTouchNothing) {
    char *kept = g_strdup("kept");
    cert_util_error_code_msg(CERT_UTIL_UNKNOWN_REFERENCE, kept);
    certtest::clear_logs();

    // Both checks would fail: only the first is reported.
    cert_util_error_code_msg(CERT_UTIL_OK, nullptr);
    char *not_taken = g_strdup("not taken");
    cert_util_error_code_msg(CERT_UTIL_OK, not_taken);
    cert_util_error_code_msg(CERT_UTIL_ERROR, nullptr);

    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_error_code_msg: assertion 'err_code != CERT_UTIL_OK' failed",
                            "cert_util_error_code_msg: assertion 'err_code != CERT_UTIL_OK' failed",
                            "cert_util_error_code_msg: assertion 'err_msg != NULL' failed"));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_UNKNOWN_REFERENCE);
    EXPECT_EQ(cert_util_error_msg(), kept);
    g_free(not_taken);  // a refused message stays the caller's
}

// Failures of the library's own operations: the first is recorded, later
// ones are only logged, and after a clear the next one is recorded again.
// Each log line is exactly the message, whatever the message holds.
TEST(ErrorState, FirstFailureWinsUntilCleared) {
    certtest::write_file(cert_util_get_cert_conf_full(), "[Certificates]\n");
    const std::string first = "Unknown certificate reference '%s first %d'";
    const std::string second = "Unknown certificate reference 'second'";
    const std::string third = "Unknown certificate reference 'third'";

    EXPECT_EQ(cert_util_get_file_from_id("%s first %d"), nullptr);
    EXPECT_EQ(cert_util_get_file_from_id("second"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_UNKNOWN_REFERENCE);
    EXPECT_STREQ(cert_util_error_msg(), first.c_str());

    cert_util_clear_error();
    EXPECT_EQ(cert_util_get_file_from_id("third"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_UNKNOWN_REFERENCE);
    EXPECT_STREQ(cert_util_error_msg(), third.c_str());

    EXPECT_THAT(certtest::warnings(), ElementsAre(first, second, third));
    EXPECT_THAT(certtest::criticals(), IsEmpty());
}

// Many threads record and clear at once: the state never shows a code
// without its message, and no message is lost or freed twice (run under the
// sanitizers and thread checks of the CI build).
TEST(ErrorState, ConcurrentRecordAndClearKeepCodeAndMessageTogether) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 3 == 0) {
                    cert_util_clear_error();
                } else {
                    cert_util_error_code_msg(CERT_UTIL_ERROR, g_strdup_printf("t%d-%d", t, i));
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    const int code = cert_util_error_code();
    const char *msg = cert_util_error_msg();
    EXPECT_EQ(code == CERT_UTIL_OK, msg == nullptr);
    cert_util_clear_error();
}

// Failing operations on many threads record through the log-and-record
// step while others clear: the first failure is kept whole, nothing is
// freed twice (the thread checks of the CI build see the rest).
TEST(ErrorState, FailuresRecordedFromManyThreadsKeepCodeAndMessageTogether) {
    // One failure first: GLib caches the system's error text behind a lock
    // of its own that ThreadSanitizer cannot see, so the cache is filled
    // before the threads start.
    g_free(cert_util_get_file_from_id("web"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if ((i + t) % 4 == 0) {
                    cert_util_clear_error();
                } else {
                    // No registry here: the listing fails and records.
                    g_free(cert_util_get_file_from_id("web"));
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    cert_util_clear_error();
    g_free(cert_util_get_file_from_id("web"));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_THAT(
        cert_util_error_msg(),
        ::testing::StartsWith("Failed to open file '/etc/certs/mgmt/store/certificates.conf', "));
    cert_util_clear_error();
}

}  // namespace
