// SPDX-License-Identifier: MIT
// Target directories below the certificate root: creating, testing,
// reading the owner of and removing them, and the paths that would leave
// the root.
#include "test_target_dirs_fixture.h"

using namespace dirtest;

namespace {

// ---- Preconditions ---------------------------------------------------------------

TEST(TargetDirPreconditions, FirstFailingCheckIsReportedAndNothingRecorded) {
    // Stays untouched: it only lends the fifth call a valid user pointer, so that its group check
    // is the one that fails. The third call passes three nulls and the list below names path
    // alone, so the checks run in the order path, user, group and stop at the first failure.
    uid_t user = 0;
    EXPECT_EQ(cert_util_add_target_dir(nullptr, 0, 0), 1);
    EXPECT_EQ(cert_util_target_dir_exists(nullptr), 0);
    EXPECT_EQ(cert_util_target_dir_get_owner(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(cert_util_target_dir_get_owner("a", nullptr, nullptr), 1);
    EXPECT_EQ(cert_util_target_dir_get_owner("a", &user, nullptr), 1);
    EXPECT_EQ(cert_util_rm_target_dir(nullptr), 1);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_add_target_dir: assertion 'path != NULL' failed",
                            "cert_util_target_dir_exists: assertion 'path != NULL' failed",
                            "cert_util_target_dir_get_owner: assertion 'path != NULL' failed",
                            "cert_util_target_dir_get_owner: assertion 'user != NULL' failed",
                            "cert_util_target_dir_get_owner: assertion 'group != NULL' failed",
                            "cert_util_rm_target_dir: assertion 'path != NULL' failed"));
    // A failed precondition is a critical in the log only. It adds no warning and sets no error
    // code, unlike the failures that expect_recorded() checks.
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

// ---- Creating target directories --------------------------------------------------

TEST(AddTargetDir, CreatesTargetOwnedAsAskedAndParentsOwnedByCaller) {
    // Owner and group differ from each other and from the owner's primary
    // group; the mode is 0755 less the caller's umask, whatever it is.
    const TestAccounts accounts = test_accounts();
    // Each mode is 0755 with the umask's bits cleared: 0755 & ~027 is 0750, and 0755 & ~077 is
    // 0700.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0755}, {027, 0750}, {077, 0700}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        // Every directory on the path must be made anew under this case's umask, since one that
        // already exists keeps the mode it has.
        certtest::wipe_store();
        reset_reports();
        // The umask belongs to the whole process, so it is set for this one call and put back at
        // once. Otherwise it would also shape what later cases and tests create.
        const mode_t old_umask = umask(c.umask);
        EXPECT_EQ(cert_util_add_target_dir("a/b", accounts.user.uid, accounts.group), 0);
        umask(old_umask);

        const struct stat target = stat_of("/etc/certs/a/b");
        EXPECT_TRUE(S_ISDIR(target.st_mode));
        // The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and
        // sticky bits, so a stray special bit fails the comparison too.
        EXPECT_EQ(target.st_mode & 07777, c.mode);
        EXPECT_EQ(target.st_uid, accounts.user.uid);
        EXPECT_EQ(target.st_gid, accounts.group);
        // Only the last component is handed over. The directories made on the way to it, the root
        // included, stay with the calling process's own user and group.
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
    // 0700 differs from the 0755 of a newly made directory, so a call that made the directory
    // again or reset its mode would show below.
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
    // The file is once the target itself and once the target's parent. Both give ENOTDIR, and the
    // message names the full target in both, not the component that is in the way.
    for (const std::string target : {"a", "a/b"}) {
        SCOPED_TRACE(target);
        certtest::wipe_store();
        reset_reports();
        make_tree({"a"});
        EXPECT_EQ(cert_util_add_target_dir(target.c_str(), 0, 0), 1);
        expect_recorded(errtext(ENOTDIR) + " when mkdir '/etc/certs/" + target + "'");
        EXPECT_THAT(tree(), ElementsAre("a"));
    }
}

TEST(AddTargetDir, FailedChownLeavesTheNewDirectory) {
    const Account nobody = nobody_account();
    make_tree({});
    // The child runs as nobody and must be able to create x in the root, so that the mkdir
    // succeeds and only the chown to user 0 fails.
    ASSERT_EQ(chown("/etc/certs", nobody.uid, nobody.gid), 0);
    // Owner 0 is not the caller's to give; group -1 means "keep".
    const ChildOutcome outcome =
        run_unprivileged([] { return cert_util_add_target_dir("x", 0, static_cast<gid_t>(-1)); });
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.error, errtext(EPERM) + " when chown 0:-1 /etc/certs/x");
    // stat_of() also fails the test if x is gone. The directory is not rolled back and still
    // belongs to the user who made it.
    EXPECT_EQ(stat_of("/etc/certs/x").st_uid, nobody.uid);
}

// ---- Testing target directories and reading their owner ----------------------------

TEST(TargetDirExists, OnlyDirectoriesAndLinksToThemCount) {
    make_tree({"dir/", "file"});
    // The link texts are relative, so they resolve from the folder holding the link: "dir" here
    // means /etc/certs/dir.
    ASSERT_EQ(symlink("dir", "/etc/certs/link-to-dir"), 0);
    ASSERT_EQ(symlink("file", "/etc/certs/link-to-file"), 0);
    ASSERT_EQ(symlink("missing", "/etc/certs/dangling"), 0);
    const struct {
        const char *path;
        int expected;
    } cases[] = {
        {"missing", 0},      {"file", 0},     {"dir", 1},         {"link-to-dir", 1},
        {"link-to-file", 0}, {"dangling", 0}, {"dir/missing", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cert_util_target_dir_exists(c.path), c.expected) << c.path;
    }
    // A plain "no", even for a dangling link or a missing parent, is an answer and not a failure,
    // so nothing is logged or recorded.
    expect_nothing_reported();
}

TEST(TargetDirGetOwner, ReadsOwnerOfWhatStatReaches) {
    const Account daemon = daemon_account();
    const Account nobody = nobody_account();
    make_tree({"dir/", "dir/file"});
    ASSERT_EQ(chown("/etc/certs/dir", daemon.uid, daemon.gid), 0);
    // The file gets another owner than its folder, so an answer taken from the parent would show.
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
        // Values that no successful lookup here would give. They are set again for each case, so a
        // write by a failing call shows in the checks at the end of the loop.
        uid_t user = 12345;
        gid_t group = 12345;
        EXPECT_EQ(cert_util_target_dir_get_owner(c.path, &user, &group), 1);
        expect_recorded(std::string("Failed to get file stats on '/etc/certs/") + c.path +
                        "': " + errtext(c.err) + "\n");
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
    // Removal goes from the target upwards and stops at a parent that still holds something, which
    // is no failure. With v/w/x/y/z the target z goes, then the three parents y, x and w, while v
    // stays although it is now empty. A missing target is passed over and its parent is tried: a
    // holding c gives 0, but a missing as well gives 1, with the parent named in the message.
    const Case cases[] = {
        {"empty parent goes, root holds more", {"keep", "a/b/"}, "a/b", 0, "", {"keep"}},
        {"parent holding more stays", {"a/b/", "a/c/"}, "a/b", 0, "", {"a/", "a/c/"}},
        {"three parents at most", {"v/w/x/y/z/"}, "v/w/x/y/z", 0, "", {"v/"}},
        {"missing target, parent holds more", {"a/c/"}, "a/b", 0, "", {"a/", "a/c/"}},
        {"missing target and parent",
         {"keep"},
         "a/b",
         1,
         "'" + errtext(ENOENT) + "' when rmdir '/etc/certs/a'",
         {"keep"}},
        {"target holding files",
         {"a/b/f"},
         "a/b",
         1,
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
        // The comparison includes order, so each "after" list is written in the order in which
        // tree() walks the folders.
        EXPECT_EQ(tree(), c.after);
        EXPECT_TRUE(exists("/etc/certs"));
    }
}

// ---- Paths that would leave the certificate root ---------------------------------------

TEST(TargetDirPaths, AbsoluteOrDotDotPathsAreRefusedEverywhere) {
    const Account daemon = daemon_account();
    // The check looks at the path's text and not at where it leads: "a/../victim" would end inside
    // the root and is refused all the same. "a/.." would name the root itself.
    const char *const refused[] = {
        "/victim", "../certs/victim", "a/../victim", "a/b/../../victim", "a/..", "..",
    };
    for (const char *path : refused) {
        SCOPED_TRACE(path);
        certtest::wipe_store();
        // victim exists as a real directory, so a call that let a path through would find it,
        // change its owner or remove it instead of failing for lack of a target.
        make_tree({"a/b/", "victim/"});
        const std::string message = std::string("Refusing target path '") + path +
                                    "': it must be relative to '/etc/certs/' "
                                    "and hold no '..' component";
        uid_t user = 12345;
        gid_t group = 12345;

        // Reports are cleared before each of the four calls because expect_recorded() wants
        // exactly one warning, and an earlier call's would count as a second.
        reset_reports();
        EXPECT_EQ(cert_util_add_target_dir(path, daemon.uid, daemon.gid), 1);
        expect_recorded(message);
        reset_reports();
        // The result 0 is the same as for a missing directory. Only the recorded error tells a
        // refused path from a plain "no".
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
            // The tree was made by root, so an owner other than 0 means that the add call reached
            // one of these directories.
            EXPECT_EQ(stat_of(dir).st_uid, 0u) << dir;
        }
    }
}

TEST(TargetDirPaths, DotsWithinNamesAreOrdinaryNames) {
    // Two dots count only as a whole component. Here they begin a name, end a parent's name, or
    // are part of a name of three dots.
    for (const char *path : {"..hidden", "a../b", "a/..."}) {
        SCOPED_TRACE(path);
        certtest::wipe_store();
        // The extra file keeps the root from becoming empty, so the upward removal ends there
        // after taking the target and, for "a../b", its parent "a..".
        make_tree({"keep"});
        EXPECT_EQ(cert_util_add_target_dir(path, 0, 0), 0);
        EXPECT_EQ(cert_util_target_dir_exists(path), 1);
        EXPECT_EQ(cert_util_rm_target_dir(path), 0);
        EXPECT_THAT(tree(), ElementsAre("keep"));
        expect_nothing_reported();
    }
}

}  // namespace
