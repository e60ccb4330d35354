// SPDX-License-Identifier: MIT
// The base layer's identity and trust of files: whether a descriptor still
// names a path, and which files root (or the running user) may trust.
#include "harness/harness.h"

#include "file_io.h"
#include "file_trust.h"
#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using certutil::Distrust;
using certutil::FileTrust;
using certutil::Lookup;
using certutil::Naming;

const std::string kDir = "/etc/certs/trust";
// Plain numbers are enough, since chown() and seteuid() need no passwd entry. They differ from
// each other and from root's 0, so a mix-up of owners shows.
constexpr uid_t kUser = 4321;
constexpr uid_t kOther = 4322;

std::string at(const char *name) { return kDir + "/" + name; }

// The parent may exist already, but kDir must not: one left over from an earlier test fails the
// second assertion. A failed ASSERT returns from this helper only, and the calling test goes on.
void make_dir() {
    ASSERT_TRUE(mkdir("/etc/certs", 0755) == 0 || errno == EEXIST) << strerror(errno);
    ASSERT_EQ(mkdir(kDir.c_str(), 0755), 0) << strerror(errno);
}

// A regular file of owner and mode at name.
std::string file_of(const char *name, uid_t owner, mode_t mode) {
    const std::string path = at(name);
    certtest::write_file(path, "x\n", mode);
    // The group gets the same number as the owner. The check is EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << strerror(errno);
    return path;
}

// What distrust_of() says of path (not following a link) to a process
// whose effective user is euid.
Distrust distrust_as(uid_t euid, const std::string &path, const FileTrust &rule) {
    // Taken before any change of user, so a child running as euid judges a finished stat result
    // and needs no access to path itself.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    if (euid == geteuid()) {
        return certutil::distrust_of(st, rule);
    }
    // The change of user happens in a child, so the test process keeps the privileges that later
    // chown() and seteuid() calls need.
    const pid_t child = fork();
    if (child == 0) {
        // The verdict travels back as the exit status, which holds only eight bits, so each
        // Distrust value must fit there and differ from 100, the mark of a failed seteuid().
        // _exit() skips the exit handlers inherited from the parent.
        _exit(seteuid(euid) == 0 ? static_cast<int>(certutil::distrust_of(st, rule)) : 100);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 100) << "seteuid failed";
    return static_cast<Distrust>(WEXITSTATUS(status));
}

// Lets a failed comparison print a word rather than a number. A value outside the enum, such as
// the 100 of a failed seteuid() cast by distrust_as(), comes out as "?".
const char *name_of(Distrust why) {
    switch (why) {
    case Distrust::kTrusted:
        return "trusted";
    case Distrust::kType:
        return "type";
    case Distrust::kOwner:
        return "owner";
    case Distrust::kMode:
        return "mode";
    }
    return "?";
}

// Changes one field and leaves the other defaults in force: with also_owner 4322, the 0600 file of
// 4322 passes for root, while with 4321 it is still refused for its owner.
FileTrust with_owner(uid_t owner) {
    FileTrust rule;
    rule.also_owner = owner;
    return rule;
}

// Replaces the default type, under which a folder is refused. The value is a file type such as
// S_IFDIR, without permission bits.
FileTrust of_type(mode_t type) {
    FileTrust rule;
    rule.type = type;
    return rule;
}

TEST(FileTrust, EachRuleIsCheckedInTurn) {
    make_dir();
    const std::string roots = file_of("roots", 0, 0644);
    const std::string users = file_of("users", kUser, 0600);
    const std::string others = file_of("others", kOther, 0600);
    // 0664 and 0646 each set just one of the two forbidden write bits, so a check that missed
    // either bit would fail its own case.
    const std::string group_writable = file_of("group-writable", 0, 0664);
    const std::string others_writable = file_of("others-writable", 0, 0646);
    // 0604 lets others read but not write: it passes the default rule and own_file() without a
    // mode, but fails own_file(0600), which wants the exact mode.
    const std::string others_readable = file_of("others-readable", kUser, 0604);
    // Breaks the owner rule and the mode rule at once, so the expected kOwner pins the order of
    // those two checks.
    const std::string others_and_open = file_of("others-and-open", kOther, 0666);
    // lstat() reports the link itself, whose mode on Linux is 0777. The expected kType therefore
    // also shows that the type is checked before the mode.
    const std::string link = at("link");
    ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
    const std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = at("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;
        uid_t euid;
        FileTrust rule;
        Distrust expected;
    };
    const Case cases[] = {
        // The rule that root may trust: root's or the running user's,
        // regular, writable by neither group nor others.
        {"root's file, for root", roots, 0, {}, Distrust::kTrusted},
        {"root's file, for a user", roots, kUser, {}, Distrust::kTrusted},
        {"the user's own file", users, kUser, {}, Distrust::kTrusted},
        {"another user's file, for root", others, 0, {}, Distrust::kOwner},
        {"another user's file, for a user", others, kUser, {}, Distrust::kOwner},
        {"group may write", group_writable, 0, {}, Distrust::kMode},
        {"others may write", others_writable, 0, {}, Distrust::kMode},
        {"others may read", others_readable, kUser, {}, Distrust::kTrusted},
        {"another's, open to all: the owner is told first",
         others_and_open,
         0,
         {},
         Distrust::kOwner},
        {"a link, of root's file", link, 0, {}, Distrust::kType},
        {"a FIFO", fifo, 0, {}, Distrust::kType},
        {"a folder", folder, 0, {}, Distrust::kType},
        {"a folder, where one is asked for", folder, 0, of_type(S_IFDIR), Distrust::kTrusted},
        // One more owner.
        {"the guarded file's owner", others, 0, with_owner(kOther), Distrust::kTrusted},
        {"not that owner", others, 0, with_owner(kUser), Distrust::kOwner},
        // The running user's own files.
        {"root's, not the user's own", roots, kUser, certutil::own_file(std::nullopt),
         Distrust::kOwner},
        {"the user's own, any mode", others_readable, kUser, certutil::own_file(std::nullopt),
         Distrust::kTrusted},
        {"the user's own, of the mode", users, kUser, certutil::own_file(0600), Distrust::kTrusted},
        {"the user's own, of another mode", others_readable, kUser, certutil::own_file(0600),
         Distrust::kMode},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(name_of(distrust_as(c.euid, c.path, c.rule)), name_of(c.expected)) << c.what;
    }
}

TEST(StillNames, TellsTheFileAtThePathFromAReplacedOne) {
    make_dir();
    const std::string path = at("file");
    const std::string link = at("link");
    struct Case {
        const char *what;
        // Runs while the descriptor is open, which keeps the old file's inode in use even after
        // its name is gone. A replacement thus cannot get the same inode number.
        std::function<void()> change;  // made after path was opened
        const std::string &looked_at;
        Naming follow;
        Naming no_follow;
    };
    // The lambdas and looked_at refer to the path and link above, which must outlive this table.
    // For a link to the opened file, following reaches that file (kSame), while not following
    // finds the link itself (kOther). For a dangling link, following finds nothing (kMissing), but
    // the link is still there (kOther).
    const Case cases[] = {
        {"unchanged", [] {}, path, Naming::kSame, Naming::kSame},
        {"replaced by a rename",
         [&] {
             certtest::write_file(path + ".new", "new\n", 0600);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         path, Naming::kOther, Naming::kOther},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, path, Naming::kMissing,
         Naming::kMissing},
        {"a link to it", [&] { ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0); }, link,
         Naming::kSame, Naming::kOther},
        {"a link that leads nowhere",
         [&] { ASSERT_EQ(symlink((path + ".gone").c_str(), link.c_str()), 0); }, link,
         Naming::kMissing, Naming::kOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is ignored because most cases leave no link behind. Without this step, the
        // symlink() of the last case would fail with EEXIST on the link made by the case before
        // it.
        unlink(link.c_str());
        // Puts a file back at path, which the "removed" case has deleted, before the next
        // descriptor is opened.
        certtest::write_file(path, "old\n", 0600);
        const certutil::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        c.change();
        EXPECT_EQ(certutil::naming_of(fd.get(), c.looked_at.c_str(), Lookup::kFollow), c.follow);
        EXPECT_EQ(certutil::naming_of(fd.get(), c.looked_at.c_str(), Lookup::kNoFollow),
                  c.no_follow);
        // still_names() has to agree with the lookup that does not follow links, so a link to the
        // very same file counts as a no.
        EXPECT_EQ(certutil::still_names(fd.get(), c.looked_at), c.no_follow == Naming::kSame);
    }
    // A check that cannot be made is no answer: errno says why.
    certtest::write_file(path, "old\n", 0600);
    const certutil::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Cleared first, so that the ENOTDIR below can only come from this call.
    errno = 0;
    // The path goes through a regular file as if it were a folder. That gives ENOTDIR, which must
    // be reported as kUnknown and not as kMissing.
    EXPECT_EQ(certutil::naming_of(fd.get(), (path + "/below").c_str(), Lookup::kNoFollow),
              Naming::kUnknown);
    EXPECT_EQ(errno, ENOTDIR);
    // Here the path is good and the descriptor is not. errno still holds ENOTDIR from the check
    // above, so EBADF proves that this call set it.
    EXPECT_EQ(certutil::naming_of(-1, path.c_str(), Lookup::kNoFollow), Naming::kUnknown);
    EXPECT_EQ(errno, EBADF);
}

// The name part, as the callers that refuse a path ending in '/' rely on.
TEST(BaseNameOf, IsWhatFollowsTheLastSlash) {
    // A path without a slash is its own name. An empty result has two sources, a path ending in
    // '/' and an empty path, so a caller cannot tell them apart by the result alone.
    const std::pair<const char *, const char *> cases[] = {
        {"/etc/certs/mgmt/store/web.pem", "web.pem"},
        {"web.pem", "web.pem"},
        {"/web.pem", "web.pem"},
        {"/etc/certs/", ""},
        {"", ""},
    };
    for (const auto &[path, name] : cases) {
        EXPECT_EQ(certutil::base_name_of(path), name) << path;
    }
}

}  // namespace
