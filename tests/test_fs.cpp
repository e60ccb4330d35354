// SPDX-License-Identifier: MIT
// Owner, group and mode of an open file; target directories below the
// certificate root.
#include "harness/harness.h"

#include "cert_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
}  // namespace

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

// Runs call in a forked child that has dropped to the user nobody first.
template <typename Call>
ChildOutcome run_unprivileged(Call call) {
    const Account nobody = nobody_account();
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
        if (setgroups(0, nullptr) == 0 && setgid(nobody.gid) == 0 &&
            setuid(nobody.uid) == 0) {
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
    EXPECT_NE(outcome.result, -2) << "could not drop to nobody";
    return outcome;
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
    const Account daemon = daemon_account();
    OpenFile file("/etc/certs/f");
    EXPECT_EQ(cert_util_set_own_mode(file.get(), "daemon", "daemon", 0640), 0);
    const struct stat st = file.st();
    EXPECT_EQ(st.st_uid, daemon.uid);
    EXPECT_EQ(st.st_gid, daemon.gid);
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
    const Account daemon = daemon_account();
    const mode_t old_umask = umask(027);
    EXPECT_EQ(cert_util_add_target_dir("a/b", daemon.uid, daemon.gid), 0);
    umask(old_umask);

    const struct stat target = stat_of("/etc/certs/a/b");
    EXPECT_TRUE(S_ISDIR(target.st_mode));
    EXPECT_EQ(target.st_mode & 07777, 0750u);
    EXPECT_EQ(target.st_uid, daemon.uid);
    EXPECT_EQ(target.st_gid, daemon.gid);
    const struct stat parent = stat_of("/etc/certs/a");
    EXPECT_EQ(parent.st_mode & 07777, 0750u);
    EXPECT_EQ(parent.st_uid, getuid());
    EXPECT_EQ(parent.st_gid, getgid());
    expect_nothing_reported();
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
    uid_t user = 12345;
    gid_t group = 12345;
    EXPECT_EQ(cert_util_target_dir_get_owner("missing", &user, &group), 1);
    expect_recorded("Failed to get file stats on '/etc/certs/missing': " +
                    errtext(ENOENT) + "\n");
    EXPECT_EQ(user, 12345u);
    EXPECT_EQ(group, 12345u);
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

}  // namespace
