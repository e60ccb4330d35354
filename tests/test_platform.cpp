// SPDX-License-Identifier: MIT
// The platform layer: the key-file codec and the synced write.
//
// This executable links the platform objects directly and arms the
// harness's stand-ins for the system calls that the synced write makes, so
// that each can be made to fail on demand; unarmed, they pass straight
// through to the C library.
#include "harness/harness.h"
#include "harness/interpose.h"
#include "harness/paths.h"

#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Fault injection ------------------------------------------------------

namespace {

// The call to fail: its name and which call of it (1 = the first) while
// armed; the error it fails with.
std::atomic<bool> g_armed{false};
const char *g_fail_call = nullptr;
int g_fail_nth = 0;
int g_fail_errno = EIO;
int g_seen = 0;

bool should_fail(const char *call) {
    if (!g_armed.load() || g_fail_call == nullptr || strcmp(call, g_fail_call) != 0) {
        return false;
    }
    return ++g_seen == g_fail_nth;
}

// While set, renameat2() is refused with EINVAL, as on a file system that
// cannot exchange two names.
std::atomic<bool> g_no_exchange{false};
// While set, link() is refused with EPERM, as on a file system without hard
// links (vfat).
std::atomic<bool> g_no_hard_links{false};

// The harness's stand-ins, armed here once for the whole run.
[[maybe_unused]] const bool g_faults_armed = (
    certtest::g_fsync_fault = [](int) { return should_fail("fsync") ? g_fail_errno : 0; },
    certtest::g_call_fault =
        [](const char *call) {
            if (g_no_exchange && strcmp(call, "renameat2") == 0) {
                return EINVAL;
            }
            if (g_no_hard_links && strcmp(call, "link") == 0) {
                return EPERM;
            }
            return should_fail(call) ? g_fail_errno : 0;
        },
    true);

}  // namespace

namespace {

// ---- Key-file codec -------------------------------------------------------

std::string encode(const std::string &id) {
    char *name = keyfile_encode(id.c_str());
    EXPECT_NE(name, nullptr) << id;
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

// The id of a name, or "<NULL>" when the name cannot be decoded.
std::string decode(const std::string &name) {
    char *id = keyfile_decode(name.c_str());
    std::string out = id != nullptr ? id : "<NULL>";
    g_free(id);
    return out;
}

const char *const kAwkwardIds[] = {
    "",
    "[",
    "]",
    "[Certificates]",
    "=",
    "a=b",
    "#comment",
    ";",
    "%",
    "%41",
    "line\nfeed",
    "cr\rreturn",
    "tab\there",
    " leading",
    "trailing ",
    " ",
    "Zertifikat-\xc3\xa4\xc3\xb6\xc3\xbc",
    "\xe8\xa8\xbc\xe6\x98\x8e\xe6\x9b\xb8",
    "not-utf8-\xff\xfe\x80",
    "\xc3",  // truncated sequence
    "slash/and\\backslash",
    "key[locale]",
    "dots..and..",
};

TEST(KeyfileCodec, AwkwardIdsSurviveAKeyFileAsGroupAndKey) {
    std::set<std::string> names;
    for (const char *id : kAwkwardIds) {
        SCOPED_TRACE(testing::PrintToString(std::string(id)));
        const std::string name = encode(id);
        EXPECT_EQ(encode(id), name) << "equal ids give equal names";
        EXPECT_TRUE(names.insert(name).second) << "distinct ids, distinct names";

        GKeyFile *kf = g_key_file_new();
        g_key_file_set_string(kf, name.c_str(), "k", "group");
        g_key_file_set_string(kf, "Certificates", name.c_str(), "key");
        gsize length = 0;
        gchar *data = g_key_file_to_data(kf, &length, nullptr);
        g_key_file_free(kf);

        GKeyFile *back = g_key_file_new();
        GError *error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_data(back, data, length, G_KEY_FILE_NONE, &error))
            << (error != nullptr ? error->message : "");
        g_free(data);
        gsize n_groups = 0;
        gchar **groups = g_key_file_get_groups(back, &n_groups);
        ASSERT_EQ(n_groups, name == "Certificates" ? 1u : 2u);
        EXPECT_EQ(groups[0], name);
        gchar *value = g_key_file_get_string(back, name.c_str(), "k", nullptr);
        EXPECT_STREQ(value, "group");
        g_free(value);
        gchar **keys = g_key_file_get_keys(back, "Certificates", nullptr, nullptr);
        ASSERT_NE(keys, nullptr);
        ASSERT_NE(keys[0], nullptr) << "no key in the group";
        EXPECT_EQ(decode(keys[0]), id);
        g_strfreev(keys);
        g_strfreev(groups);
        g_key_file_free(back);

        EXPECT_EQ(decode(name), id);
    }
}

TEST(KeyfileCodec, PlainIdsAreStoredUnchanged) {
    for (const char *id : {"a", "Device-Cert_01.pem", "0", "..", "-_."}) {
        EXPECT_EQ(encode(id), id);
        EXPECT_EQ(decode(id), id);
    }
}

TEST(KeyfileCodec, NamesTheEncoderCannotProduceDecodeToNull) {
    struct Case {
        const char *name;
        const char *why;
    };
    const Case cases[] = {
        {"", "the empty id has its own name"},
        {"a b", "a space is always escaped"},
        {"%4", "truncated escape"},
        {"%zz", "not hexadecimal"},
        {"%e4", "lower-case escape"},
        {"%41", "escape of a plainly written byte"},
        {"%00", "NUL is no id byte"},
        {"caf\xc3\xa9", "raw non-ASCII byte"},
        {"%%", "escaped percent written as %25"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.name), "<NULL>") << c.why;
    }
    EXPECT_EQ(decode("%25"), "%");
    EXPECT_EQ(decode("%"), "");
}

// ---- Synced write ---------------------------------------------------------

const char *const kDir = certtest::kStoreDir.c_str();
const char *const kTarget = certtest::kRegistry.c_str();

struct Owner {
    uid_t uid;
    gid_t gid;
};

// An owner other than root, from the system's own accounts.
Owner other_owner() {
    const struct passwd *pw = getpwnam("daemon");
    if (pw == nullptr) {
        pw = getpwnam("nobody");
    }
    return pw != nullptr ? Owner{pw->pw_uid, pw->pw_gid} : Owner{1, 1};
}

bool write_synced(const std::string &data, std::string *message = nullptr) {
    GError *error = nullptr;
    const gboolean ok =
        confutils_set_file_contents_with_sync(kTarget, data.data(), data.size(), &error);
    EXPECT_EQ(ok == FALSE, error != nullptr);
    if (error != nullptr) {
        if (message != nullptr) {
            *message = error->message;
        }
        g_error_free(error);
    }
    return ok != FALSE;
}

class SyncedWrite : public ::testing::Test {
protected:
    void SetUp() override { certtest::make_store_dirs(); }
    void TearDown() override {
        g_armed = false;
        g_no_exchange = false;
        g_no_hard_links = false;
        certtest::g_write_limit = nullptr;
    }

    // An old file with its own mode and owner.
    void make_old(const std::string &contents) {
        certtest::write_file(kTarget, contents, 0640);
        ASSERT_EQ(chown(kTarget, owner_.uid, owner_.gid), 0);
    }
    void expect_old_intact(const std::string &contents) {
        EXPECT_EQ(certtest::read_file(kTarget), contents);
        struct stat st {};
        ASSERT_EQ(stat(kTarget, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, owner_.uid);
        EXPECT_EQ(st.st_gid, owner_.gid);
    }

    Owner owner_ = other_owner();
};

TEST_F(SyncedWrite, WritesExactBytesAndKeepsModeAndOwner) {
    make_old("old\n");
    const std::string data("[Certificates]\nbinary=\x01\x02\0tail\n", 31);
    ASSERT_TRUE(write_synced(data));
    EXPECT_EQ(certtest::read_file(kTarget), data);
    struct stat st {};
    ASSERT_EQ(stat(kTarget, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_EQ(st.st_gid, owner_.gid);
    EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));

    ASSERT_TRUE(write_synced(""));  // an empty write is a write too
    EXPECT_EQ(certtest::read_file(kTarget), "");
}

TEST_F(SyncedWrite, CreatesAMissingFileWithTheUsualMode) {
    const mode_t old_umask = umask(022);
    ASSERT_TRUE(write_synced("new"));
    umask(old_umask);
    EXPECT_EQ(certtest::read_file(kTarget), "new");
    struct stat st {};
    ASSERT_EQ(stat(kTarget, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
}

TEST_F(SyncedWrite, MissingFolderFailsWithPathAndSystemText) {
    std::string message;
    certtest::wipe_store();
    EXPECT_FALSE(write_synced("x", &message));
    EXPECT_THAT(message, HasSubstr(std::string("'") + kTarget + "'"));
    EXPECT_THAT(message, HasSubstr(g_strerror(ENOENT)));
}

// Every system call of the write fails in turn, on a file system that can
// exchange two names and on one that cannot: the old file stays as it was,
// no temporary name is left and the error names the path.
TEST_F(SyncedWrite, EachFailingSystemCallLeavesTheOldFileIntact) {
    enum Where { kAlways, kExchange, kNoExchange };
    struct Case {
        const char *call;
        int nth;
        const char *what;
        Where where;
    };
    const Case cases[] = {
        {"open", 1, "create the temporary file of", kAlways},
        {"open", 2, "open the directory of", kAlways},
        {"fchown", 1, "give the owner to", kAlways},
        {"fchmod", 1, "give the mode to", kAlways},
        {"write", 1, "write", kAlways},
        {"fsync", 1, "sync", kAlways},
        {"renameat2", 1, "replace", kExchange},
        {"link", 1, "keep the old file of", kNoExchange},
        {"rename", 1, "replace", kNoExchange},
        {"fsync", 2, "sync the directory of", kAlways},
    };
    const std::string old = "[Certificates]\nold=1\n";
    const std::string data(64 * 1024, 'n');
    for (const bool exchange : {true, false}) {
        for (const Case &c : cases) {
            if (c.where == (exchange ? kNoExchange : kExchange)) {
                continue;
            }
            SCOPED_TRACE(std::string(exchange ? "exchange, " : "no exchange, ") + c.call + " #" +
                         std::to_string(c.nth) + ": " + c.what);
            make_old(old);
            g_no_exchange = !exchange;
            g_fail_call = c.call;
            g_fail_nth = c.nth;
            g_seen = 0;
            g_armed = true;
            std::string message;
            const bool ok = write_synced(data, &message);
            g_armed = false;
            g_no_exchange = false;
            ASSERT_GE(g_seen, c.nth) << "the write never made this call";
            EXPECT_FALSE(ok);
            EXPECT_THAT(message,
                        HasSubstr(std::string("Failed to ") + c.what + " '" + kTarget + "'"));
            EXPECT_THAT(message, HasSubstr(g_strerror(EIO)));
            expect_old_intact(old);
            EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
        }
    }
}

TEST_F(SyncedWrite, WithoutExchangeTheOldFileIsReplacedAndNoSecondNameStays) {
    make_old("old\n");
    g_no_exchange = true;
    ASSERT_TRUE(write_synced("new\n"));
    expect_old_intact("new\n");  // mode and owner carried over
    EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
}

// A file system with neither the exchange nor hard links (vfat) keeps the
// old file aside as a copy: writes succeed, a failed folder sync or a
// failed copy leaves the old file, and no name stays behind.
TEST_F(SyncedWrite, WithoutExchangeOrHardLinksTheOldFileIsKeptAsACopy) {
    g_no_exchange = true;
    g_no_hard_links = true;
    make_old("old\n");
    ASSERT_TRUE(write_synced("new\n"));
    expect_old_intact("new\n");
    EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
    const struct {
        const char *call;
        int nth;
        const char *what;
    } faults[] = {
        {"fsync", 3, "sync the directory of"},  // #1 the new file, #2 the copy
        {"write", 2, "keep the old file of"},   // #1 the new file
        {"fchmod", 2, "keep the old file of"},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(std::string(f.call) + " #" + std::to_string(f.nth));
        make_old("old\n");
        g_fail_call = f.call;
        g_fail_nth = f.nth;
        g_seen = 0;
        g_armed = true;
        std::string message;
        EXPECT_FALSE(write_synced("newer\n", &message));
        g_armed = false;
        EXPECT_GE(g_seen, f.nth);
        EXPECT_THAT(message, HasSubstr(std::string("Failed to ") + f.what + " '" + kTarget + "'"));
        expect_old_intact("old\n");
        EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
    }
}

// Names that a killed writer left (the temporary file, the old file's
// second name) are cleared by the next write, which still succeeds.
TEST_F(SyncedWrite, TemporaryNamesLeftByAKilledWriterAreCleared) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "no exchange");
        make_old("old\n");
        certtest::write_file(std::string(kDir) + "/.certificates.conf.tmp", "partial");
        ASSERT_EQ(link(kTarget, (std::string(kDir) + "/.certificates.conf.old").c_str()), 0);
        g_no_exchange = !exchange;
        EXPECT_TRUE(write_synced("new\n"));
        g_no_exchange = false;
        EXPECT_EQ(certtest::read_file(kTarget), "new\n");
        EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
    }
}

// A write() that writes less than it was given is continued, not taken for
// the whole.
TEST_F(SyncedWrite, ShortWriteIsContinued) {
    make_old("old\n");
    static std::atomic<int> shortened{0};
    shortened = 0;
    certtest::g_write_limit = [](size_t count) {
        return count > 1 && shortened++ == 0 ? count / 3 : count;
    };
    std::string data;
    for (int i = 0; i < 4096; ++i) {
        data += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(write_synced(data));
    certtest::g_write_limit = nullptr;
    EXPECT_EQ(shortened.load(), 2) << "one short write, then the rest";
    EXPECT_EQ(certtest::read_file(kTarget), data);
}

TEST_F(SyncedWrite, FailedRenameOfANewFileLeavesNothing) {
    // Without an old file the temporary file is renamed into place.
    g_fail_call = "rename";
    g_fail_nth = 1;
    g_seen = 0;
    g_armed = true;
    std::string message;
    EXPECT_FALSE(write_synced("new", &message));
    g_armed = false;
    EXPECT_EQ(g_seen, 1);
    EXPECT_THAT(message, HasSubstr(kTarget));
    EXPECT_TRUE(certtest::list_dir(kDir).empty());
}

TEST_F(SyncedWrite, FailedDirectorySyncOfANewFileLeavesNothing) {
    g_fail_call = "fsync";
    g_fail_nth = 2;
    g_seen = 0;
    g_armed = true;
    EXPECT_FALSE(write_synced("new"));
    g_armed = false;
    EXPECT_TRUE(certtest::list_dir(kDir).empty());
}

// A writer killed at random moments never leaves a partial or missing file,
// and at most one of each temporary name, which the next write clears;
// with the exchange and without it.
TEST_F(SyncedWrite, WriterKilledAtRandomMomentsNeverLeavesAPartialFile) {
    const std::string a(48 * 1024, 'a');
    const std::string b = "[Certificates]\nb=" + std::string(3000, 'b') + "\n";
    make_old(a);
    std::mt19937 rng(20261223);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int round = 0; round < 120; ++round) {
        g_no_exchange = round % 2 == 1;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                const std::string &data = (i % 2 == 0) ? b : a;
                GError *error = nullptr;
                confutils_set_file_contents_with_sync(kTarget, data.data(), data.size(), &error);
                if (error != nullptr) {
                    _exit(2);
                }
            }
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

        const auto now = certtest::read_file(kTarget);
        ASSERT_TRUE(now.has_value()) << "round " << round << ": file missing";
        ASSERT_TRUE(*now == a || *now == b)
            << "round " << round << ": partial file of " << now->size() << " bytes";
        EXPECT_LE(certtest::list_dir(kDir).size(), 3u);
    }
    g_no_exchange = false;
    ASSERT_TRUE(write_synced(b));
    EXPECT_THAT(certtest::list_dir(kDir), ElementsAre("certificates.conf"));
    expect_old_intact(b);  // mode and owner survived every replacement
}

}  // namespace
