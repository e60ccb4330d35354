// SPDX-License-Identifier: MIT
// Owner, group and mode of an open file; target directories below the
// certificate root, and the links they follow or refuse.
#include "harness/harness.h"

#include "cert_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Fault injection through the PLT ------------------------------------------

namespace {
int g_fchmod_errno = 0;      // nonzero: fchmod fails with it
int g_getpwnam_r_error = 0;  // nonzero: getpwnam_r returns it, no entry
bool g_without_openat2 = false;  // openat2 fails with ENOSYS, as on old kernels
int g_openat2_calls = 0;
int g_openat2_opened = 0;  // calls that gave a descriptor
}  // namespace

// openat2 has no C library wrapper, so the library reaches it through
// syscall(); every other system call passes straight through.
extern "C" long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    long args[6];
    for (long &arg : args) {
        arg = va_arg(ap, long);
    }
    va_end(ap);
    if (number == SYS_openat2) {
        ++g_openat2_calls;
        if (g_without_openat2) {
            errno = ENOSYS;
            return -1;
        }
    }
    using Fn = long (*)(long, ...);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "syscall"));
    const long result =
        real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
    if (number == SYS_openat2 && result >= 0) {
        ++g_openat2_opened;
    }
    return result;
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (g_fchmod_errno != 0) {
        errno = g_fchmod_errno;
        return -1;
    }
    using Fn = int (*)(int, mode_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}

extern "C" int getpwnam_r(const char *name, struct passwd *entry, char *buffer,
                          size_t size, struct passwd **result) {
    if (g_getpwnam_r_error != 0) {
        *result = nullptr;
        return g_getpwnam_r_error;
    }
    using Fn = int (*)(const char *, struct passwd *, char *, size_t,
                       struct passwd **);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwnam_r"));
    return real(name, entry, buffer, size, result);
}

namespace {

// ---- Helpers -------------------------------------------------------------------

struct Account {
    uid_t uid;
    gid_t gid;
};

// Real accounts of the system, looked up by name.
Account user_and_group(const char *user, const char *group) {
    const struct passwd *pw = getpwnam(user);
    const struct group *gr = getgrnam(group);
    if (pw == nullptr || gr == nullptr) {
        ADD_FAILURE() << "the system has no " << user << ":" << group;
        return {0, 0};
    }
    return {pw->pw_uid, gr->gr_gid};
}

Account daemon_account() { return user_and_group("daemon", "daemon"); }

Account nobody_account() {
    const struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) {
        ADD_FAILURE() << "the system has no user nobody";
        return {0, 0};
    }
    return {pw->pw_uid, pw->pw_gid};
}

// A user of the test's own, certapp (23456), whose primary group certapp
// (23457) differs from the group certgrp (23458) that it is given: a mix-up
// of owner, group and primary group shows.  /etc is the harness's private
// overlay, so the entries go away with the test executable.
struct TestAccounts {
    Account user;   // certapp with its primary group
    gid_t group;    // certgrp
};

TestAccounts test_accounts() {
    static const bool added = [] {
        if (getpwnam("certapp") == nullptr) {
            FILE *passwd = fopen("/etc/passwd", "a");
            FILE *group = fopen("/etc/group", "a");
            if (passwd == nullptr || group == nullptr) {
                return false;
            }
            fputs("certapp:x:23456:23457::/nonexistent:/usr/sbin/nologin\n", passwd);
            fputs("certapp:x:23457:\ncertgrp:x:23458:\n", group);
            fclose(passwd);
            fclose(group);
        }
        return true;
    }();
    EXPECT_TRUE(added) << "cannot add the test's accounts to /etc";
    return {{23456, 23457}, 23458};
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string errtext(int err) { return strerror(err); }

// What a call made in an unprivileged child returned and recorded.
struct ChildOutcome {
    int result = -1;
    std::string error;
};

// Runs call in a forked child that has dropped to the account first.
template <typename Call>
ChildOutcome run_as(const Account &account, Call call) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        int result = -2;
        if (setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 &&
            setuid(account.uid) == 0) {
            result = call();
        }
        const char *msg = cert_util_error_msg();
        const std::string out =
            std::to_string(result) + "\n" + (msg != nullptr ? msg : "");
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);  // no exit handlers: they belong to the parent
    }
    close(fds[1]);
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ChildOutcome outcome;
    const size_t newline = out.find('\n');
    char *end = nullptr;
    const long result = strtol(out.c_str(), &end, 10);
    if (newline == std::string::npos || end != out.c_str() + newline) {
        ADD_FAILURE() << "the child reported no result: '" << out << "'";
        return outcome;
    }
    outcome.result = static_cast<int>(result);
    outcome.error = out.substr(newline + 1);
    EXPECT_NE(outcome.result, -2) << "could not drop to " << account.uid;
    return outcome;
}

template <typename Call>
ChildOutcome run_unprivileged(Call call) {
    return run_as(nobody_account(), call);
}

// Expects exactly one failure, logged and recorded with code 1.
void expect_recorded(const std::string &message) {
    EXPECT_THAT(certtest::warnings(), ElementsAre(message));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(), message.c_str());
}

void expect_nothing_reported() {
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_THAT(certtest::criticals(), IsEmpty());
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

void reset_reports() {
    cert_util_clear_error();
    certtest::clear_logs();
}

const std::string kRoot = "/etc/certs/";

// Creates entries below the root; a name ending in '/' is a directory.
void make_tree(const std::vector<std::string> &entries) {
    ASSERT_EQ(g_mkdir_with_parents(kRoot.c_str(), 0755), 0);
    for (const std::string &entry : entries) {
        ASSERT_FALSE(entry.empty()) << "an entry needs a name";
        if (entry.back() == '/') {
            ASSERT_EQ(g_mkdir_with_parents((kRoot + entry).c_str(), 0755), 0);
        } else {
            certtest::write_file(kRoot + entry, "x");
        }
    }
}

// Everything below the root, directories ending in '/'.
void collect_tree(const std::string &relative, std::vector<std::string> *out) {
    for (const std::string &name : certtest::list_dir(kRoot + relative)) {
        const std::string entry = relative + name;
        if (S_ISDIR(stat_of(kRoot + entry).st_mode)) {
            out->push_back(entry + "/");
            collect_tree(entry + "/", out);
        } else {
            out->push_back(entry);
        }
    }
}

std::vector<std::string> tree() {
    std::vector<std::string> out;
    collect_tree("", &out);
    return out;
}

// A root-owned file of mode 0600, opened for reading.
class OpenFile {
public:
    explicit OpenFile(const std::string &path) : path_(path) {
        certtest::write_file(path, "data", 0600);
        file_ = fopen(path.c_str(), "r");
        EXPECT_NE(file_, nullptr) << path;
    }
    ~OpenFile() {
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    FILE *get() const { return file_; }
    struct stat st() const { return stat_of(path_); }

private:
    std::string path_;
    FILE *file_ = nullptr;
};

// ---- Preconditions ---------------------------------------------------------------

TEST(FsPreconditions, FirstFailingCheckIsReportedAndNothingRecorded) {
    OpenFile file("/etc/certs/f");
    uid_t user = 0;
    EXPECT_EQ(cert_util_set_own_mode(nullptr, nullptr, nullptr, 0600), 1);
    EXPECT_EQ(cert_util_set_own_mode(file.get(), nullptr, nullptr, 0600), 1);
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "daemon", nullptr, 0600), 1);
    EXPECT_EQ(cert_util_add_target_dir(nullptr, 0, 0), 1);
    EXPECT_EQ(cert_util_target_dir_exists(nullptr), 0);
    EXPECT_EQ(cert_util_target_dir_get_owner(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(cert_util_target_dir_get_owner("a", nullptr, nullptr), 1);
    EXPECT_EQ(cert_util_target_dir_get_owner("a", &user, nullptr), 1);
    EXPECT_EQ(cert_util_rm_target_dir(nullptr), 1);
    EXPECT_THAT(
        certtest::criticals(),
        ElementsAre("cert_util_set_own_mode: assertion 'file != NULL' failed",
                    "cert_util_set_own_mode: assertion 'usr != NULL' failed",
                    "cert_util_set_own_mode: assertion 'grp != NULL' failed",
                    "cert_util_add_target_dir: assertion 'path != NULL' failed",
                    "cert_util_target_dir_exists: assertion 'path != NULL' failed",
                    "cert_util_target_dir_get_owner: assertion 'path != NULL' failed",
                    "cert_util_target_dir_get_owner: assertion 'user != NULL' failed",
                    "cert_util_target_dir_get_owner: assertion 'group != NULL' failed",
                    "cert_util_rm_target_dir: assertion 'path != NULL' failed"));
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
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
        std::string reason;
    };
    const Case cases[] = {
        // The group is not looked up once the user is unknown.
        {"no-such-user-q", "no-such-group-q", 0, "no such user 'no-such-user-q'"},
        {"daemon", "no-such-group-q", 0, "no such group 'no-such-group-q'"},
        // An entry too large for the lookup buffer.
        {"daemon", "daemon", ERANGE, errtext(ERANGE)},
    };
    OpenFile file("/etc/certs/f");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.group);
        reset_reports();
        g_getpwnam_r_error = c.getpwnam_r_error;
        EXPECT_EQ(cert_util_set_own_mode(file.get(), c.user, c.group, 0644), 1);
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
    const ChildOutcome outcome = run_unprivileged([&] {
        return cert_util_set_own_mode(file.get(), "daemon", "daemon", 0644);
    });
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.error,
              "Failed to set file ownership: " + errtext(EPERM));
    const struct stat st = file.st();
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SetOwnMode, FailedModeChangeKeepsNewOwner) {
    const Account daemon = daemon_account();
    OpenFile file("/etc/certs/f");
    g_fchmod_errno = EIO;
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "daemon", "daemon", 0644), 1);
    g_fchmod_errno = 0;
    expect_recorded("Failed to set file access mode: " + errtext(EIO));
    const struct stat st = file.st();
    EXPECT_EQ(st.st_uid, daemon.uid);
    EXPECT_EQ(st.st_gid, daemon.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- Creating target directories --------------------------------------------------

TEST(AddTargetDir, CreatesTargetOwnedAsAskedAndParentsOwnedByCaller) {
    // Owner and group differ from each other and from the owner's primary
    // group; the mode is 0755 less the caller's umask, whatever it is.
    const TestAccounts accounts = test_accounts();
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0755}, {027, 0750}, {077, 0700}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        certtest::wipe_store();
        reset_reports();
        const mode_t old_umask = umask(c.umask);
        EXPECT_EQ(cert_util_add_target_dir("a/b", accounts.user.uid, accounts.group), 0);
        umask(old_umask);

        const struct stat target = stat_of("/etc/certs/a/b");
        EXPECT_TRUE(S_ISDIR(target.st_mode));
        EXPECT_EQ(target.st_mode & 07777, c.mode);
        EXPECT_EQ(target.st_uid, accounts.user.uid);
        EXPECT_EQ(target.st_gid, accounts.group);
        for (const char *parent : {"/etc/certs/a", "/etc/certs"}) {
            const struct stat st = stat_of(parent);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << parent;
            EXPECT_EQ(st.st_uid, getuid()) << parent;
            EXPECT_EQ(st.st_gid, getgid()) << parent;
        }
        expect_nothing_reported();
    }
}

TEST(AddTargetDir, ExistingDirectoryOnlyChangesHands) {
    const Account daemon = daemon_account();
    make_tree({"a/", "a/keep"});
    ASSERT_EQ(chmod("/etc/certs/a", 0700), 0);
    EXPECT_EQ(cert_util_add_target_dir("a", daemon.uid, daemon.gid), 0);
    const struct stat st = stat_of("/etc/certs/a");
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, daemon.uid);
    EXPECT_EQ(st.st_gid, daemon.gid);
    EXPECT_THAT(tree(), ElementsAre("a/", "a/keep"));
    expect_nothing_reported();
}

TEST(AddTargetDir, RegularFileInTheWayFails) {
    for (const std::string target : {"a", "a/b"}) {
        SCOPED_TRACE(target);
        certtest::wipe_store();
        reset_reports();
        make_tree({"a"});
        EXPECT_EQ(cert_util_add_target_dir(target.c_str(), 0, 0), 1);
        expect_recorded(errtext(ENOTDIR) + " when mkdir '/etc/certs/" + target +
                        "'");
        EXPECT_THAT(tree(), ElementsAre("a"));
    }
}

TEST(AddTargetDir, FailedChownLeavesTheNewDirectory) {
    const Account nobody = nobody_account();
    make_tree({});
    ASSERT_EQ(chown("/etc/certs", nobody.uid, nobody.gid), 0);
    // Owner 0 is not the caller's to give; group -1 means "keep".
    const ChildOutcome outcome = run_unprivileged([] {
        return cert_util_add_target_dir("x", 0, static_cast<gid_t>(-1));
    });
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.error,
              errtext(EPERM) + " when chown 0:-1 /etc/certs/x");
    EXPECT_EQ(stat_of("/etc/certs/x").st_uid, nobody.uid);
}

// ---- Testing target directories and reading their owner ----------------------------

TEST(TargetDirExists, OnlyDirectoriesAndLinksToThemCount) {
    make_tree({"dir/", "file"});
    ASSERT_EQ(symlink("dir", "/etc/certs/link-to-dir"), 0);
    ASSERT_EQ(symlink("file", "/etc/certs/link-to-file"), 0);
    ASSERT_EQ(symlink("missing", "/etc/certs/dangling"), 0);
    const struct {
        const char *path;
        int expected;
    } cases[] = {
        {"missing", 0},     {"file", 0},         {"dir", 1},
        {"link-to-dir", 1}, {"link-to-file", 0}, {"dangling", 0},
        {"dir/missing", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cert_util_target_dir_exists(c.path), c.expected) << c.path;
    }
    expect_nothing_reported();
}

TEST(TargetDirGetOwner, ReadsOwnerOfWhatStatReaches) {
    const Account daemon = daemon_account();
    const Account nobody = nobody_account();
    make_tree({"dir/", "dir/file"});
    ASSERT_EQ(chown("/etc/certs/dir", daemon.uid, daemon.gid), 0);
    ASSERT_EQ(chown("/etc/certs/dir/file", nobody.uid, nobody.gid), 0);

    uid_t user = 12345;
    gid_t group = 12345;
    EXPECT_EQ(cert_util_target_dir_get_owner("dir", &user, &group), 0);
    EXPECT_EQ(user, daemon.uid);
    EXPECT_EQ(group, daemon.gid);
    EXPECT_EQ(cert_util_target_dir_get_owner("dir/file", &user, &group), 0);
    EXPECT_EQ(user, nobody.uid);
    EXPECT_EQ(group, nobody.gid);
    expect_nothing_reported();
}

TEST(TargetDirGetOwner, MissingPathFailsWithoutWritingTheIds) {
    make_tree({"dir/", "dir/file"});
    // A final slash asks for a folder, as it does of stat().
    const struct {
        const char *path;
        int err;
    } cases[] = {
        {"missing", ENOENT},
        {"dir/file/", ENOTDIR},
        {"dir/file/x", ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        reset_reports();
        uid_t user = 12345;
        gid_t group = 12345;
        EXPECT_EQ(cert_util_target_dir_get_owner(c.path, &user, &group), 1);
        expect_recorded(std::string("Failed to get file stats on '/etc/certs/") +
                        c.path + "': " + errtext(c.err) + "\n");
        EXPECT_EQ(user, 12345u);
        EXPECT_EQ(group, 12345u);
    }
}

// ---- Removing target directories ------------------------------------------------------

TEST(RmTargetDir, RemovesTargetAndTheParentsItLeavesEmpty) {
    struct Case {
        const char *name;
        std::vector<std::string> before;
        const char *target;
        int result;
        std::string warning;  // empty: none
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"empty parent goes, root holds more", {"keep", "a/b/"}, "a/b", 0, "",
         {"keep"}},
        {"parent holding more stays", {"a/b/", "a/c/"}, "a/b", 0, "",
         {"a/", "a/c/"}},
        {"three parents at most", {"v/w/x/y/z/"}, "v/w/x/y/z", 0, "", {"v/"}},
        {"missing target, parent holds more", {"a/c/"}, "a/b", 0, "",
         {"a/", "a/c/"}},
        {"missing target and parent", {"keep"}, "a/b", 1,
         "'" + errtext(ENOENT) + "' when rmdir '/etc/certs/a'", {"keep"}},
        {"target holding files", {"a/b/f"}, "a/b", 1,
         errtext(ENOTEMPTY) + " when rmdir '/etc/certs/a/b'",
         {"a/", "a/b/", "a/b/f"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        certtest::wipe_store();
        reset_reports();
        make_tree(c.before);
        EXPECT_EQ(cert_util_rm_target_dir(c.target), c.result);
        if (c.warning.empty()) {
            expect_nothing_reported();
        } else {
            expect_recorded(c.warning);
        }
        EXPECT_EQ(tree(), c.after);
        EXPECT_TRUE(exists("/etc/certs"));
    }
}

// ---- Paths that would leave the certificate root ---------------------------------------

TEST(TargetDirPaths, AbsoluteOrDotDotPathsAreRefusedEverywhere) {
    const Account daemon = daemon_account();
    const char *const refused[] = {
        "/victim", "../certs/victim", "a/../victim", "a/b/../../victim",
        "a/..",    "..",
    };
    for (const char *path : refused) {
        SCOPED_TRACE(path);
        certtest::wipe_store();
        make_tree({"a/b/", "victim/"});
        const std::string message = std::string("Refusing target path '") +
                                    path +
                                    "': it must be relative to '/etc/certs/' "
                                    "and hold no '..' component";
        uid_t user = 12345;
        gid_t group = 12345;

        reset_reports();
        EXPECT_EQ(cert_util_add_target_dir(path, daemon.uid, daemon.gid), 1);
        expect_recorded(message);
        reset_reports();
        EXPECT_EQ(cert_util_target_dir_exists(path), 0);
        expect_recorded(message);
        reset_reports();
        EXPECT_EQ(cert_util_target_dir_get_owner(path, &user, &group), 1);
        expect_recorded(message);
        reset_reports();
        EXPECT_EQ(cert_util_rm_target_dir(path), 1);
        expect_recorded(message);

        EXPECT_EQ(user, 12345u);
        EXPECT_THAT(tree(), ElementsAre("a/", "a/b/", "victim/"));
        for (const char *dir : {"/etc/certs", "/etc/certs/a", "/etc/certs/victim"}) {
            EXPECT_EQ(stat_of(dir).st_uid, 0u) << dir;
        }
    }
}

TEST(TargetDirPaths, DotsWithinNamesAreOrdinaryNames) {
    for (const char *path : {"..hidden", "a../b", "a/..."}) {
        SCOPED_TRACE(path);
        certtest::wipe_store();
        make_tree({"keep"});
        EXPECT_EQ(cert_util_add_target_dir(path, 0, 0), 0);
        EXPECT_EQ(cert_util_target_dir_exists(path), 1);
        EXPECT_EQ(cert_util_rm_target_dir(path), 0);
        EXPECT_THAT(tree(), ElementsAre("keep"));
        expect_nothing_reported();
    }
}

// ---- Symbolic links in target paths -------------------------------------------------
//
// The target folder apps/app1 belongs to the application user certapp, who
// can plant links in it.  /etc/victim is a folder outside the root.  Each
// case runs with openat2 and without it (ENOSYS, as on kernels before 5.6).

class TargetDirLinks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        g_without_openat2 = GetParam();
        g_openat2_calls = 0;
        g_openat2_opened = 0;
        app_ = test_accounts().user;
        make_tree({"apps/"});
        ASSERT_EQ(cert_util_add_target_dir("apps/app1", app_.uid, app_.gid), 0);
        reset_victim();
        reset_reports();
    }
    void TearDown() override {
        g_without_openat2 = false;
        rm_rf("/etc/victim");
        rm_rf("/etc/partition");
    }

    static void rm_rf(const char *path) {
        const std::string command = std::string("rm -rf ") + path;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // /etc/victim with a file and an empty folder, all root's.
    static void reset_victim() {
        rm_rf("/etc/victim");
        ASSERT_EQ(mkdir("/etc/victim", 0755), 0);
        ASSERT_EQ(mkdir("/etc/victim/empty", 0755), 0);
        certtest::write_file("/etc/victim/keep", "x");
    }

    static void expect_victim_untouched() {
        EXPECT_EQ(certtest::list_dir("/etc/victim"),
                  (std::vector<std::string>{"empty", "keep"}));
        for (const char *path : {"/etc/victim", "/etc/victim/empty"}) {
            const struct stat st = stat_of(path);
            EXPECT_EQ(st.st_uid, 0u) << path;
            EXPECT_EQ(st.st_gid, 0u) << path;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
        }
    }

    // A link at path (below the root) to target, made by account.
    static void plant_link(const Account &account, const std::string &target,
                           const std::string &path) {
        const ChildOutcome made = run_as(account, [&] {
            return symlink(target.c_str(), (kRoot + path).c_str());
        });
        ASSERT_EQ(made.result, 0) << path;
        ASSERT_EQ(stat_of(kRoot + path).st_uid, account.uid);
    }

    static std::string refusal(const std::string &path, const std::string &link,
                               uid_t owner) {
        return "Refusing target path '" + path +
               "': it leads through the symbolic link '" + link +
               "', which is owned by uid " + std::to_string(owner) +
               " and not by root";
    }

    // A call of the library on path and what it returns when refused.
    struct Call {
        std::string path;
        std::function<int()> run;
        int refused;
    };

    // The four functions on base and below it: add base and base/sub,
    // remove base/empty, ask whether base exists and whose it is (into
    // user_ and group_).
    std::vector<Call> calls_on(const std::string &base) {
        const Account app = app_;
        const std::string sub = base + "/sub";
        const std::string empty = base + "/empty";
        return {
            {base, [=] { return cert_util_add_target_dir(base.c_str(), app.uid, app.gid); }, 1},
            {sub, [=] { return cert_util_add_target_dir(sub.c_str(), app.uid, app.gid); }, 1},
            {empty, [=] { return cert_util_rm_target_dir(empty.c_str()); }, 1},
            {base, [=] { return cert_util_target_dir_exists(base.c_str()); }, 0},
            {base,
             [=] { return cert_util_target_dir_get_owner(base.c_str(), &user_, &group_); },
             1},
        };
    }

    // Each call is refused with message_of(its path), as root and as the
    // owner of apps/app1, and leaves /etc/victim (and user_, group_) alone.
    template <typename MessageOf>
    void expect_each_refused(const std::vector<Call> &calls, MessageOf message_of) {
        for (const Call &c : calls) {
            SCOPED_TRACE(c.path);
            const std::string message = message_of(c.path);
            reset_reports();
            EXPECT_EQ(c.run(), c.refused);
            expect_recorded(message);
            expect_victim_untouched();
            reset_victim();
            const ChildOutcome outcome = run_as(app_, c.run);
            EXPECT_EQ(outcome.result, c.refused);
            EXPECT_EQ(outcome.error, message);
            expect_victim_untouched();
            reset_victim();
        }
        EXPECT_EQ(user_, 12345u);
        EXPECT_EQ(group_, 12345u);
    }

    Account app_{};
    uid_t user_ = 12345;
    gid_t group_ = 12345;
};

TEST_P(TargetDirLinks, LinkOfAFolderOwnerIsRefusedEverywhereForEveryCaller) {
    plant_link(app_, "/etc/victim", "apps/app1/data");
    const std::string link = "/etc/certs/apps/app1/data";
    const Account app = app_;
    uid_t user = 12345;
    gid_t group = 12345;
    struct Case {
        const char *call;
        std::string path;
        std::function<int()> run;
        int refused;  // the result of a refusal
    };
    const std::vector<Case> cases = {
        {"add", "apps/app1/data",
         [&] { return cert_util_add_target_dir("apps/app1/data", app.uid, app.gid); }, 1},
        {"add", "apps/app1/data/sub",
         [&] { return cert_util_add_target_dir("apps/app1/data/sub", app.uid, app.gid); }, 1},
        {"rm", "apps/app1/data/empty",
         [] { return cert_util_rm_target_dir("apps/app1/data/empty"); }, 1},
        {"exists", "apps/app1/data", [] { return cert_util_target_dir_exists("apps/app1/data"); }, 0},
        {"exists", "apps/app1/data/empty",
         [] { return cert_util_target_dir_exists("apps/app1/data/empty"); }, 0},
        {"owner", "apps/app1/data",
         [&] { return cert_util_target_dir_get_owner("apps/app1/data", &user, &group); }, 1},
        {"owner", "apps/app1/data/keep",
         [&] { return cert_util_target_dir_get_owner("apps/app1/data/keep", &user, &group); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.path);
        const std::string message = refusal(c.path, link, app.uid);
        // As root, the library's usual caller.
        reset_reports();
        EXPECT_EQ(c.run(), c.refused);
        expect_recorded(message);
        expect_victim_untouched();
        // As the owner of the folder, who planted the link.
        const ChildOutcome outcome = run_as(app, c.run);
        EXPECT_EQ(outcome.result, c.refused);
        EXPECT_EQ(outcome.error, message);
        expect_victim_untouched();
    }
    EXPECT_EQ(user, 12345u);
    EXPECT_EQ(group, 12345u);
}

// Whether the kernel (or an emulator running the tests) has openat2.
bool kernel_has_openat2() {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
    }
    return fd >= 0;
}

TEST_P(TargetDirLinks, PathWithoutLinksTakesOneCallWhereTheKernelHasIt) {
    const bool one_call = !GetParam() && kernel_has_openat2();
    g_openat2_calls = 0;
    g_openat2_opened = 0;
    make_tree({"apps/app1/x/", "apps/app1/keep"});
    uid_t user = 0;
    gid_t group = 0;
    EXPECT_EQ(cert_util_target_dir_exists("apps/app1/x"), 1);
    EXPECT_EQ(cert_util_target_dir_get_owner("apps/app1", &user, &group), 0);
    EXPECT_EQ(user, app_.uid);
    EXPECT_EQ(cert_util_rm_target_dir("apps/app1/x"), 0);
    EXPECT_THAT(tree(), ElementsAre("apps/", "apps/app1/", "apps/app1/keep"));
    expect_nothing_reported();
    EXPECT_GT(g_openat2_calls, 0);
    EXPECT_EQ(g_openat2_opened > 0, one_call);
}

TEST_P(TargetDirLinks, LinkOfAFolderOwnerStayingBelowTheRootIsRefusedToo) {
    // From apps/app1, "../.." is the root itself.
    plant_link(app_, "../..", "apps/app1/up");
    const std::string message =
        refusal("apps/app1/up", "/etc/certs/apps/app1/up", app_.uid);
    EXPECT_EQ(cert_util_add_target_dir("apps/app1/up", app_.uid, app_.gid), 1);
    expect_recorded(message);
    reset_reports();
    EXPECT_EQ(cert_util_add_target_dir("apps/app1/up/apps/new", app_.uid, app_.gid), 1);
    expect_recorded(refusal("apps/app1/up/apps/new", "/etc/certs/apps/app1/up",
                            app_.uid));
    reset_reports();
    EXPECT_EQ(cert_util_target_dir_exists("apps/app1/up/apps"), 0);
    expect_recorded(refusal("apps/app1/up/apps", "/etc/certs/apps/app1/up", app_.uid));
    reset_reports();
    uid_t user = 12345;
    gid_t group = 12345;
    EXPECT_EQ(cert_util_target_dir_get_owner("apps/app1/up", &user, &group), 1);
    expect_recorded(message);
    reset_reports();
    EXPECT_EQ(cert_util_rm_target_dir("apps/app1/up/apps/app1/empty"), 1);
    expect_recorded(refusal("apps/app1/up/apps/app1/empty", "/etc/certs/apps/app1/up",
                            app_.uid));
    const struct stat root = stat_of("/etc/certs");
    EXPECT_EQ(root.st_uid, 0u);
    EXPECT_EQ(root.st_gid, 0u);
    EXPECT_THAT(tree(), ElementsAre("apps/", "apps/app1/", "apps/app1/up"));
}

TEST_P(TargetDirLinks, RootLinkCannotLeadOnThroughAnotherUsersLink) {
    plant_link(app_, "/etc/victim", "apps/app1/data");
    // Links of root's own that lead on through certapp's link, with a
    // relative and with an absolute target.
    ASSERT_EQ(symlink("apps/app1", "/etc/certs/relative"), 0);
    ASSERT_EQ(symlink("/etc/certs/apps/app1/data", "/etc/certs/absolute"), 0);
    ASSERT_EQ(symlink("/", "/etc/certs/top"), 0);
    const struct {
        const char *path;
        std::string link;
    } cases[] = {
        {"relative/data/sub", "/etc/certs/apps/app1/data"},
        {"absolute/sub", "/etc/certs/apps/app1/data"},
        {"top/etc/certs/apps/app1/data/sub", "/etc/certs/apps/app1/data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        reset_reports();
        EXPECT_EQ(cert_util_add_target_dir(c.path, app_.uid, app_.gid), 1);
        expect_recorded(refusal(c.path, c.link, app_.uid));
        expect_victim_untouched();
    }
}

TEST_P(TargetDirLinks, LinksOfRootAreFollowedAsBefore) {
    // The image's links to a folder on another partition, by an absolute
    // and by a relative target.
    ASSERT_EQ(g_mkdir_with_parents("/etc/partition/mgmt/apps/other", 0755), 0);
    ASSERT_EQ(symlink("/etc/partition/mgmt", "/etc/certs/mgmt"), 0);
    ASSERT_EQ(symlink("../partition/mgmt", "/etc/certs/rel"), 0);
    const TestAccounts accounts = test_accounts();
    for (const std::string top : {"mgmt", "rel"}) {
        SCOPED_TRACE(top);
        reset_reports();
        const std::string target = top + "/apps/new";
        EXPECT_EQ(cert_util_add_target_dir(target.c_str(), accounts.user.uid,
                                           accounts.group),
                  0);
        const struct stat made = stat_of("/etc/partition/mgmt/apps/new");
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, accounts.user.uid);
        EXPECT_EQ(made.st_gid, accounts.group);
        EXPECT_EQ(cert_util_target_dir_exists(target.c_str()), 1);
        EXPECT_EQ(cert_util_target_dir_exists(top.c_str()), 1);
        uid_t user = 0;
        gid_t group = 0;
        EXPECT_EQ(cert_util_target_dir_get_owner(target.c_str(), &user, &group), 0);
        EXPECT_EQ(user, accounts.user.uid);
        EXPECT_EQ(group, accounts.group);
        // The parent holds more, so the removal stops there.
        EXPECT_EQ(cert_util_rm_target_dir(target.c_str()), 0);
        EXPECT_FALSE(exists("/etc/partition/mgmt/apps/new"));
        EXPECT_TRUE(exists("/etc/partition/mgmt/apps/other"));
        expect_nothing_reported();
    }
    // A root-owned link inside a folder owned by certapp is root's too.
    ASSERT_EQ(symlink("/etc/partition/mgmt", "/etc/certs/apps/app1/mgmt"), 0);
    EXPECT_EQ(cert_util_add_target_dir("apps/app1/mgmt/x", 0, 0), 0);
    EXPECT_TRUE(exists("/etc/partition/mgmt/x"));
    // The walk up the parents ends at the link: it is no parent folder.
    reset_reports();
    EXPECT_EQ(cert_util_rm_target_dir("mgmt/x"), 0);
    expect_nothing_reported();
    EXPECT_FALSE(exists("/etc/partition/mgmt/x"));
    EXPECT_TRUE(S_ISLNK(stat_of("/etc/certs/mgmt").st_mode));
}

TEST_P(TargetDirLinks, RemovalEmptiesTheFoldersBehindARootLinkAndStopsThere) {
    // Each link of root's leads to an empty folder.
    struct Case {
        const char *link;    // below the root
        const char *target;  // through the link
    };
    const Case cases[] = {
        // Three parents: b and a go, the third is the link.
        {"lnk", "lnk/a/b/c"},
        // The link is the first parent: the walk ends before "apps".
        {"apps/lnk", "apps/lnk/c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(g_mkdir_with_parents("/etc/partition/dir", 0755), 0);
        const std::string link = kRoot + c.link;
        ASSERT_EQ(symlink("/etc/partition/dir", link.c_str()), 0);
        ASSERT_EQ(cert_util_add_target_dir(c.target, 0, 0), 0);
        reset_reports();
        EXPECT_EQ(cert_util_rm_target_dir(c.target), 0);
        expect_nothing_reported();
        EXPECT_THAT(certtest::list_dir("/etc/partition/dir"), IsEmpty());
        EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
        EXPECT_TRUE(exists("/etc/certs/apps/app1"));
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}

// Where fs.protected_hardlinks is 0 (the kernel's default), anyone can give
// a root-owned link elsewhere on the file system a second name in a folder
// of their own; it stays owned by root.  Such a name leads wherever root's
// link leads, so it is refused like a link of the folder's owner.  The
// test's own sysctl may forbid the user this, so root makes the name.
TEST_P(TargetDirLinks, SecondNameOfARootLinkIsRefused) {
    ASSERT_EQ(symlink("/etc/victim", "/etc/rootlink"), 0);
    ASSERT_EQ(link("/etc/rootlink", "/etc/certs/apps/app1/data"), 0);
    const std::string message =
        "Refusing target path '%s': it leads through the symbolic link "
        "'/etc/certs/apps/app1/data', which is owned by root but has 2 names";
    auto refusal_of = [&](const std::string &path) {
        std::string out = message;
        out.replace(out.find("%s"), 2, path);
        return out;
    };
    expect_each_refused(calls_on("apps/app1/data"), refusal_of);
    // In a folder that only root can write, both names of the link are
    // root's own doing and followed; group or others with a right to write
    // there could have made the second one.
    ASSERT_EQ(unlink("/etc/certs/apps/app1/data"), 0);
    ASSERT_EQ(link("/etc/rootlink", "/etc/certs/victimlink"), 0);
    reset_reports();
    EXPECT_EQ(cert_util_target_dir_exists("victimlink/empty"), 1);
    expect_nothing_reported();
    const mode_t root_mode = stat_of("/etc/certs").st_mode & 07777;
    ASSERT_EQ(chmod("/etc/certs", root_mode | S_IWGRP), 0);
    EXPECT_EQ(cert_util_target_dir_exists("victimlink/empty"), 0);
    expect_recorded("Refusing target path 'victimlink/empty': it leads through "
                    "the symbolic link '/etc/certs/victimlink', which is owned by "
                    "root but has 2 names");
    ASSERT_EQ(chmod("/etc/certs", root_mode), 0);
    unlink("/etc/certs/victimlink");
    unlink("/etc/rootlink");
}

// Renaming a link needs no right to the link, only to the folders, so the
// owner of a target folder can move a link of root's that sits in it.  From
// apps/app1/x, root's "../../.." names the root; moved up to apps/app1 the
// same climb ends at /etc.  A link that climbs is therefore followed only
// from a folder that root alone can write.
TEST_P(TargetDirLinks, RootLinkClimbingOutOfAFolderOthersWriteIsRefused) {
    const Account app = app_;
    make_tree({"apps/app1/x/", "common/a/other"});
    ASSERT_EQ(chown("/etc/certs/apps/app1/x", app.uid, app.gid), 0);
    ASSERT_EQ(symlink("../../..", "/etc/certs/apps/app1/x/up"), 0);
    auto refusal_of = [](const std::string &path, const std::string &link) {
        return "Refusing target path '" + path +
               "': it leads through the symbolic link '/etc/certs/" + link +
               "', whose target climbs with '..' out of a folder that others "
               "can write";
    };
    EXPECT_EQ(cert_util_target_dir_exists("apps/app1/x/up/apps"), 0);
    expect_recorded(refusal_of("apps/app1/x/up/apps", "apps/app1/x/up"));
    const ChildOutcome moved = run_as(app, [] {
        return rename("/etc/certs/apps/app1/x/up", "/etc/certs/apps/app1/up");
    });
    ASSERT_EQ(moved.result, 0);
    ASSERT_EQ(stat_of("/etc/certs/apps/app1/up").st_uid, 0u);
    expect_each_refused(calls_on("apps/app1/up/victim"), [&](const std::string &path) {
        return refusal_of(path, "apps/app1/up");
    });
    // In apps/, which only root can write, root's climbing link stays where
    // root put it and is followed by each function, for any caller ...
    ASSERT_EQ(symlink("../common", "/etc/certs/apps/shared"), 0);
    reset_reports();
    EXPECT_EQ(cert_util_add_target_dir("apps/shared/a/new", app.uid, app.gid), 0);
    EXPECT_EQ(stat_of("/etc/certs/common/a/new").st_uid, app.uid);
    EXPECT_EQ(cert_util_target_dir_exists("apps/shared/a/new"), 1);
    EXPECT_EQ(run_as(app, [] { return cert_util_target_dir_exists("apps/shared/a"); })
                  .result,
              1);
    uid_t user = 0;
    gid_t group = 0;
    EXPECT_EQ(cert_util_target_dir_get_owner("apps/shared/a/new", &user, &group), 0);
    EXPECT_EQ(user, app.uid);
    EXPECT_EQ(group, app.gid);
    EXPECT_EQ(cert_util_rm_target_dir("apps/shared/a/new"), 0);
    EXPECT_FALSE(exists("/etc/certs/common/a/new"));
    expect_nothing_reported();
    // ... until the group or others may write there too.
    const mode_t apps_mode = stat_of("/etc/certs/apps").st_mode & 07777;
    for (const mode_t bit : {S_IWGRP, S_IWOTH}) {
        SCOPED_TRACE(bit);
        ASSERT_EQ(chmod("/etc/certs/apps", apps_mode | bit), 0);
        reset_reports();
        EXPECT_EQ(cert_util_target_dir_exists("apps/shared/a"), 0);
        expect_recorded(refusal_of("apps/shared/a", "apps/shared"));
    }
    ASSERT_EQ(chmod("/etc/certs/apps", apps_mode), 0);
}

// The folder's owner swaps apps/app1/d between a folder and a link to
// /etc/victim as fast as it can (one atomic exchange each time), while root
// creates, inspects and removes targets through it, directly and through a
// link of root's that leads there: whatever the moment, nothing outside the
// root is touched.
TEST_P(TargetDirLinks, LinkSwappedInDuringTheCallsNeverLeadsOut) {
    const Account app = app_;
    make_tree({"apps/app1/d/"});
    ASSERT_EQ(chown("/etc/certs/apps/app1/d", app.uid, app.gid), 0);
    plant_link(app_, "/etc/victim", "apps/app1/swap");
    ASSERT_EQ(symlink("/etc/certs/apps/app1/d", "/etc/certs/via"), 0);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(app.gid) != 0 ||
            setuid(app.uid) != 0) {
            _exit(2);
        }
        for (;;) {
            syscall(SYS_renameat2, AT_FDCWD, "/etc/certs/apps/app1/d", AT_FDCWD,
                    "/etc/certs/apps/app1/swap", RENAME_EXCHANGE);
        }
    }
    int calls = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
        uid_t user = 0;
        gid_t group = 0;
        cert_util_add_target_dir("apps/app1/d", app.uid, app.gid);
        cert_util_add_target_dir("apps/app1/d/sub/deeper", 0, 0);
        cert_util_target_dir_get_owner("apps/app1/d/empty", &user, &group);
        cert_util_rm_target_dir("apps/app1/d/empty");
        cert_util_rm_target_dir("apps/app1/d/sub/deeper");
        cert_util_add_target_dir("via/other", app.uid, app.gid);
        cert_util_rm_target_dir("via/empty");
        calls += 7;
        cert_util_clear_error();
    }
    kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the swapper could not drop to " << app.uid;
    EXPECT_GT(calls, 100);
    expect_victim_untouched();
    reset_reports();
}

TEST_P(TargetDirLinks, RootLinkToNothingFailsAsBefore) {
    ASSERT_EQ(symlink("/etc/partition/none", "/etc/certs/gone"), 0);
    EXPECT_EQ(cert_util_add_target_dir("gone", 0, 0), 1);
    expect_recorded(errtext(ENOTDIR) + " when mkdir '/etc/certs/gone'");
    reset_reports();
    EXPECT_EQ(cert_util_add_target_dir("gone/x", 0, 0), 1);
    expect_recorded(errtext(ENOENT) + " when mkdir '/etc/certs/gone/x'");
    reset_reports();
    EXPECT_EQ(cert_util_target_dir_exists("gone"), 0);
    expect_nothing_reported();
    uid_t user = 12345;
    gid_t group = 12345;
    EXPECT_EQ(cert_util_target_dir_get_owner("gone", &user, &group), 1);
    expect_recorded("Failed to get file stats on '/etc/certs/gone': " +
                    errtext(ENOENT) + "\n");
    EXPECT_FALSE(exists("/etc/partition/none"));
}

TEST_P(TargetDirLinks, LinkLoopEndsWithEloop) {
    ASSERT_EQ(symlink("loop", "/etc/certs/loop"), 0);
    uid_t user = 0;
    gid_t group = 0;
    EXPECT_EQ(cert_util_target_dir_get_owner("loop", &user, &group), 1);
    expect_recorded("Failed to get file stats on '/etc/certs/loop': " +
                    errtext(ELOOP) + "\n");
    reset_reports();
    EXPECT_EQ(cert_util_target_dir_exists("loop/x"), 0);
    expect_nothing_reported();
}

INSTANTIATE_TEST_SUITE_P(Openat2, TargetDirLinks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithoutOpenat2" : "WithOpenat2";
                         });

}  // namespace
