// SPDX-License-Identifier: MIT
// Helpers shared by the tests of owners, target directories and the links
// on their paths: the system's and the tests' own accounts, a call made by
// another user in a child, the reports a call leaves, and the tree below
// the certificate root.
#ifndef CERTUTIL_TEST_TARGET_DIRS_FIXTURE_H
#define CERTUTIL_TEST_TARGET_DIRS_FIXTURE_H

#include "harness/harness.h"

#include "cert_util.h"

#include <errno.h>
#include <glib.h>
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

namespace dirtest {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Account {
    uid_t uid;
    gid_t gid;
};

// Real accounts of the system, looked up by name.
inline Account user_and_group(const char *user, const char *group) {
    const struct passwd *pw = getpwnam(user);
    const struct group *gr = getgrnam(group);
    if (pw == nullptr || gr == nullptr) {
        ADD_FAILURE() << "the system has no " << user << ":" << group;
        return {0, 0};
    }
    return {pw->pw_uid, gr->gr_gid};
}

inline Account daemon_account() { return user_and_group("daemon", "daemon"); }

inline Account nobody_account() {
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
    Account user;  // certapp with its primary group
    gid_t group;   // certgrp
};

inline TestAccounts test_accounts() {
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

inline struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

inline bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::string errtext(int err) { return strerror(err); }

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
        if (setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 && setuid(account.uid) == 0) {
            result = call();
        }
        const char *msg = cert_util_error_msg();
        const std::string out = std::to_string(result) + "\n" + (msg != nullptr ? msg : "");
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
inline void expect_recorded(const std::string &message) {
    EXPECT_THAT(certtest::warnings(), ElementsAre(message));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(), message.c_str());
}

inline void expect_nothing_reported() {
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_THAT(certtest::criticals(), IsEmpty());
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

inline void reset_reports() {
    cert_util_clear_error();
    certtest::clear_logs();
}

inline const std::string kRoot = "/etc/certs/";

// Creates entries below the root; a name ending in '/' is a directory.
inline void make_tree(const std::vector<std::string> &entries) {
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
inline void collect_tree(const std::string &relative, std::vector<std::string> *out) {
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

inline std::vector<std::string> tree() {
    std::vector<std::string> out;
    collect_tree("", &out);
    return out;
}

}  // namespace dirtest

#endif  // CERTUTIL_TEST_TARGET_DIRS_FIXTURE_H
