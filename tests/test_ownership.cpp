// SPDX-License-Identifier: MIT
// Owner, group and mode of an open file.
#include "test_target_dirs_fixture.h"

#include <dlfcn.h>

using namespace dirtest;

// ---- Fault injection through the PLT ------------------------------------------

namespace {
int g_fchmod_errno = 0;      // nonzero: fchmod fails with it
int g_getpwnam_r_error = 0;  // nonzero: getpwnam_r returns it, no entry
}  // namespace

// The definition in the executable is found ahead of the C library's, so fchmod calls from the
// library under test land here. While the errno is zero the call is passed on unchanged.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (g_fchmod_errno != 0) {
        errno = g_fchmod_errno;
        return -1;
    }
    using Fn = int (*)(int, mode_t);
    // RTLD_NEXT finds the next definition after this one. Calling fchmod by name here would
    // recurse without end. The static keeps the pointer, so the search runs once.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}

extern "C" int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size,
                          struct passwd **result) {
    // Unlike fchmod, getpwnam_r returns its error number instead of setting errno. A null result
    // with return value 0 would mean "no such user", so the nonzero return is what makes this a
    // failed lookup.
    if (g_getpwnam_r_error != 0) {
        *result = nullptr;
        return g_getpwnam_r_error;
    }
    using Fn = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwnam_r"));
    return real(name, entry, buffer, size, result);
}

namespace {

// A root-owned file of mode 0600, opened for reading.
class OpenFile {
public:
    explicit OpenFile(const std::string &path) : path_(path) {
        certtest::write_file(path, "data", 0600);
        file_ = fopen(path.c_str(), "r");
        EXPECT_NE(file_, nullptr) << path;
    }
    ~OpenFile() {
        // A failed fopen only records a test failure in the constructor and does not stop the
        // test, so the pointer can still be null here.
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    // A copy would close the same stream a second time.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    FILE *get() const { return file_; }
    // Looks the file up by path on each call, so a test sees the state after the call it has just
    // made.
    struct stat st() const {
        return stat_of(path_);
    }

private:
    std::string path_;
    FILE *file_ = nullptr;
};

// ---- Preconditions ---------------------------------------------------------------

TEST(SetOwnMode, FirstFailingCheckIsReportedAndNothingRecorded) {
    OpenFile file("/etc/certs/f");
    // Each call supplies one more valid argument than the last. The first has three null pointers
    // yet logs one message, so checking stops at the first failure.
    EXPECT_EQ(cert_util_set_own_mode(nullptr, nullptr, nullptr, 0600), 1);
    EXPECT_EQ(cert_util_set_own_mode(file.get(), nullptr, nullptr, 0600), 1);
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "daemon", nullptr, 0600), 1);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_set_own_mode: assertion 'file != NULL' failed",
                            "cert_util_set_own_mode: assertion 'usr != NULL' failed",
                            "cert_util_set_own_mode: assertion 'grp != NULL' failed"));
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(file.st().st_mode & 07777, 0600u);
}

// ---- Owner, group and mode ----------------------------------------------------------

TEST(SetOwnMode, GivesOwnerGroupAndMode) {
    // The group named, not the user's primary group.
    const TestAccounts accounts = test_accounts();
    OpenFile file("/etc/certs/f");
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "certapp", "certgrp", 0640), 0);
    const struct stat st = file.st();
    EXPECT_EQ(st.st_uid, accounts.user.uid);
    EXPECT_EQ(st.st_gid, accounts.group);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expect_nothing_reported();
}

TEST(SetOwnMode, FailedLookupLeavesFileUnchanged) {
    struct Case {
        const char *user;
        const char *group;
        int getpwnam_r_error;
        // The text expected after "Failed to set file ownership: ".
        std::string reason;
    };
    const Case cases[] = {
        // The group is not looked up once the user is unknown.
        {"no-such-user-q", "no-such-group-q", 0, "no such user 'no-such-user-q'"},
        {"daemon", "no-such-group-q", 0, "no such group 'no-such-group-q'"},
        // An entry too large for the lookup buffer.
        {"daemon", "daemon", ERANGE, errtext(ERANGE)},
    };
    // One file serves all cases, because each must leave it as root's with mode 0600.
    OpenFile file("/etc/certs/f");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.group);
        reset_reports();
        g_getpwnam_r_error = c.getpwnam_r_error;
        EXPECT_EQ(cert_util_set_own_mode(file.get(), c.user, c.group, 0644), 1);
        // Cleared straight after the call, so that later lookups reach the C library again.
        g_getpwnam_r_error = 0;
        expect_recorded("Failed to set file ownership: " + c.reason);
        const struct stat st = file.st();
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST(SetOwnMode, CallerWithoutRightToChownGetsEpermAndKeepsMode) {
    const Account nobody = nobody_account();
    OpenFile file("/etc/certs/f");
    // Owned by the caller, so a change of mode alone would be allowed.
    ASSERT_EQ(chown("/etc/certs/f", nobody.uid, nobody.gid), 0);
    const ChildOutcome outcome = run_unprivileged(
        [&] { return cert_util_set_own_mode(file.get(), "daemon", "daemon", 0644); });
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.error, "Failed to set file ownership: " + errtext(EPERM));
    const struct stat st = file.st();
    EXPECT_EQ(st.st_uid, nobody.uid);
    // The refused change of owner ends the call before the mode is touched: 0600 stays, not 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SetOwnMode, FailedModeChangeKeepsNewOwner) {
    const Account daemon = daemon_account();
    OpenFile file("/etc/certs/f");
    // Only the mode change fails; the change of owner before it is real.
    g_fchmod_errno = EIO;
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "daemon", "daemon", 0644), 1);
    g_fchmod_errno = 0;
    expect_recorded("Failed to set file access mode: " + errtext(EIO));
    const struct stat st = file.st();
    // Nothing is rolled back: a result of 1 can leave the file with its new owner and group but
    // its old mode.
    EXPECT_EQ(st.st_uid, daemon.uid);
    EXPECT_EQ(st.st_gid, daemon.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
