// SPDX-License-Identifier: MIT
// The links on a target path below the certificate root: which ones the
// resolver follows, which it refuses, with openat2 and without it.
#include "test_target_dirs_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>

#include <linux/openat2.h>

#include <chrono>
#include <functional>

using namespace dirtest;

// ---- Fault injection through the PLT ------------------------------------------

namespace {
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
    const long result = real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
    if (number == SYS_openat2 && result >= 0) {
        ++g_openat2_opened;
    }
    return result;
}

namespace {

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
        EXPECT_EQ(certtest::list_dir("/etc/victim"), (std::vector<std::string>{"empty", "keep"}));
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
        const ChildOutcome made =
            run_as(account, [&] { return symlink(target.c_str(), (kRoot + path).c_str()); });
        ASSERT_EQ(made.result, 0) << path;
        ASSERT_EQ(stat_of(kRoot + path).st_uid, account.uid);
    }

    static std::string refusal(const std::string &path, const std::string &link, uid_t owner) {
        return "Refusing target path '" + path + "': it leads through the symbolic link '" + link +
               "', which is owned by uid " + std::to_string(owner) + " and not by root";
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
            {base, [=] { return cert_util_target_dir_get_owner(base.c_str(), &user_, &group_); },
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
        {"exists", "apps/app1/data", [] { return cert_util_target_dir_exists("apps/app1/data"); },
         0},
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
    const std::string message = refusal("apps/app1/up", "/etc/certs/apps/app1/up", app_.uid);
    EXPECT_EQ(cert_util_add_target_dir("apps/app1/up", app_.uid, app_.gid), 1);
    expect_recorded(message);
    reset_reports();
    EXPECT_EQ(cert_util_add_target_dir("apps/app1/up/apps/new", app_.uid, app_.gid), 1);
    expect_recorded(refusal("apps/app1/up/apps/new", "/etc/certs/apps/app1/up", app_.uid));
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
    expect_recorded(refusal("apps/app1/up/apps/app1/empty", "/etc/certs/apps/app1/up", app_.uid));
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
        EXPECT_EQ(cert_util_add_target_dir(target.c_str(), accounts.user.uid, accounts.group), 0);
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
    const ChildOutcome moved =
        run_as(app, [] { return rename("/etc/certs/apps/app1/x/up", "/etc/certs/apps/app1/up"); });
    ASSERT_EQ(moved.result, 0);
    ASSERT_EQ(stat_of("/etc/certs/apps/app1/up").st_uid, 0u);
    expect_each_refused(calls_on("apps/app1/up/victim"),
                        [&](const std::string &path) { return refusal_of(path, "apps/app1/up"); });
    // In apps/, which only root can write, root's climbing link stays where
    // root put it and is followed by each function, for any caller ...
    ASSERT_EQ(symlink("../common", "/etc/certs/apps/shared"), 0);
    reset_reports();
    EXPECT_EQ(cert_util_add_target_dir("apps/shared/a/new", app.uid, app.gid), 0);
    EXPECT_EQ(stat_of("/etc/certs/common/a/new").st_uid, app.uid);
    EXPECT_EQ(cert_util_target_dir_exists("apps/shared/a/new"), 1);
    EXPECT_EQ(run_as(app, [] { return cert_util_target_dir_exists("apps/shared/a"); }).result, 1);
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
        if (setgroups(0, nullptr) != 0 || setgid(app.gid) != 0 || setuid(app.uid) != 0) {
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
    expect_recorded("Failed to get file stats on '/etc/certs/gone': " + errtext(ENOENT) + "\n");
    EXPECT_FALSE(exists("/etc/partition/none"));
}

TEST_P(TargetDirLinks, LinkLoopEndsWithEloop) {
    ASSERT_EQ(symlink("loop", "/etc/certs/loop"), 0);
    uid_t user = 0;
    gid_t group = 0;
    EXPECT_EQ(cert_util_target_dir_get_owner("loop", &user, &group), 1);
    expect_recorded("Failed to get file stats on '/etc/certs/loop': " + errtext(ELOOP) + "\n");
    reset_reports();
    EXPECT_EQ(cert_util_target_dir_exists("loop/x"), 0);
    expect_nothing_reported();
}

INSTANTIATE_TEST_SUITE_P(Openat2, TargetDirLinks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithoutOpenat2" : "WithOpenat2";
                         });

}  // namespace
