// SPDX-License-Identifier: MIT
// certstore's locks and temporary files against other users and failing
// disks: nobody without write access to the store can hold up a change, a
// waiting changer holds new readers back, the store lock is waited for as
// long as it says, and no temporary file outlives a failed write.
#include "harness/certstore_tool.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace certtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kMgmt = "/etc/certs/mgmt";
const std::string kLock = kMgmt + "/certstore.lock";
const std::string kJournal = kMgmt + "/certstore.journal";
const std::string kConf = kMgmt + "/conf";
constexpr uid_t kNobody = 65534;

// The temporary names of the tool and of the library in the folders they
// write.
std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    for (const std::string &folder : {kStore, kConf, kMgmt}) {
        for (const std::string &name : list_dir(folder)) {
            const bool library = name[0] == '.' && name.size() > 5 &&
                                 (name.compare(name.size() - 4, 4, ".tmp") == 0 ||
                                  name.compare(name.size() - 4, 4, ".old") == 0);
            if (name.rfind(".certstore-", 0) == 0 || library) {
                out.push_back(folder + "/" + name);
            }
        }
    }
    return out;
}

// The store lock held by the test process, as another certstore would.
class HeldStoreLock {
public:
    explicit HeldStoreLock(int operation) : fd_(open(kLock.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << strerror(errno);
        EXPECT_EQ(flock(fd_, operation), 0);
    }
    HeldStoreLock(const HeldStoreLock &) = delete;
    HeldStoreLock &operator=(const HeldStoreLock &) = delete;
    ~HeldStoreLock() { release(); }
    void release() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// A child process of user nobody that holds every lock it can get on the
// store's files until it is let go.  Each attempt that worked is counted.
class Outsider {
public:
    Outsider() {
        int ready[2];
        int hold[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(hold), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(2);
            }
            const int got = take_every_lock();
            const std::string line = std::to_string(got) + "\n";
            if (write(ready[1], line.data(), line.size()) < 0) {
                _exit(3);
            }
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release_fd_ = hold[1];
        char buffer[32] = {};
        const ssize_t n = read(ready[0], buffer, sizeof buffer - 1);
        close(ready[0]);
        held_ = n > 0 ? atoi(buffer) : -1;
    }
    ~Outsider() {
        close(release_fd_);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int held() const { return held_; }

private:
    // Every kind of lock on every file of the store but the service lock
    // (flock() on the properties file), which is everybody's to take.
    static int take_every_lock() {
        struct Target {
            std::string path;
            bool service_file;
        };
        const Target targets[] = {
            {kLock, false},
            {kRegistry, false},
            {kProperties, true},
            {kStore + "/.certificates.conf.lock", false},
            {kConf + "/.properties.conf.lock", false},
        };
        int got = 0;
        for (const Target &t : targets) {
            for (int kind = 0; kind < 4; ++kind) {
                if (t.service_file && kind < 2) {
                    continue;
                }
                // Kept open (and locked) until the process ends.
                const int fd = open(t.path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
                const int fd2 = fd >= 0 ? fd : open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd2 < 0) {
                    continue;
                }
                struct flock range {};
                range.l_type = F_RDLCK;
                range.l_whence = SEEK_SET;
                range.l_len = kind == 2 ? 1 : 0;
                const bool locked = kind == 0   ? flock(fd2, LOCK_EX | LOCK_NB) == 0
                                    : kind == 1 ? flock(fd2, LOCK_SH | LOCK_NB) == 0
                                                : fcntl(fd2, F_OFD_SETLK, &range) == 0;
                got += locked ? 1 : 0;
            }
        }
        return got;
    }

    pid_t pid_ = -1;
    int release_fd_ = -1;
    int held_ = -1;
};

class StoreLocks : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        web_ = cert_file("web", with_serial(0x51, "web"));
        new_ = cert_file("new", with_serial(0x53, "new"));
        install("web", web_);
    }
    std::string web_;
    std::string new_;
};

// ---- nobody without write access can delay a change ------------------------

// User nobody takes every lock it can reach on the store's files (flock()
// exclusive and shared, and open-file-description read locks on the first
// byte and on the whole file) and holds them, also on a store lock file that
// an older certstore left open to everybody (mode 0644).  An install, a
// remove and the library's own updates each finish at once all the same.
TEST_F(StoreLocks, NobodyWithoutWriteAccessCanDelayAChange) {
    for (const bool legacy_lock_file : {false, true}) {
        SCOPED_TRACE(legacy_lock_file ? "store lock file of mode 0644" : "store as made");
        if (legacy_lock_file) {
            ASSERT_EQ(chmod(kLock.c_str(), 0644), 0);
        }
        const Outsider outsider;
        ASSERT_GT(outsider.held(), 0) << "the outsider could take no lock at all";
        const auto timed = [](const std::function<int()> &change) {
            const auto started = Clock::now();
            const int status = change();
            EXPECT_LT(Clock::now() - started, 5s);
            return status;
        };
        const Result installed = certstore({"install", "new", new_});
        EXPECT_EQ(installed.status, 0) << installed;
        EXPECT_EQ(timed([] { return certstore({"remove", "new"}).status; }), 0);
        EXPECT_EQ(timed([this] { return certstore({"install", "new", new_}).status; }), 0);
        EXPECT_EQ(timed([] { return certstore({"remove", "new"}).status; }), 0);
        EXPECT_EQ(timed([] { return cert_util_add_cert_to_cnf("x", "/x.pem"); }), 0);
        EXPECT_EQ(timed([] { return cert_util_remove_cert_from_cnf("x"); }), 0);
        struct stat st {};
        ASSERT_EQ(lstat(kLock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

// The service lock stays everybody's: held by nobody, it still makes the
// library wait for it (and fail after its attempts).
TEST_F(StoreLocks, TheServiceLockHeldByAnyoneIsStillWaitedFor) {
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(2);
        }
        const int fd = open(kProperties.c_str(), O_RDONLY | O_CLOEXEC);
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) {
            _exit(3);
        }
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, '1');
    int fd = -1;
    // Held elsewhere: cert_util_lock does not get it at its first attempt.
    const auto started = Clock::now();
    std::thread release([&] {
        std::this_thread::sleep_for(1500ms);
        close(hold[1]);
    });
    EXPECT_EQ(cert_util_lock(&fd, kProperties.c_str()), 0);
    EXPECT_GE(Clock::now() - started, 1s);
    release.join();
    cert_util_unlock(fd);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

// A user who may not open the store lock reads without it, and what it
// reads is the store; an interrupted change that it cannot settle is named
// in a warning, after a short wait.
TEST_F(StoreLocks, AReaderWithoutTheLockReadsTheStore) {
    const Result list = certstore_as(kNobody, {"list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(list.out, HasSubstr("web"));
    EXPECT_THAT(list.err, Not(HasSubstr("warning")));
    // A change is refused for what it is, not as a missing store or a file
    // that could not be removed, and nothing changes.
    const Snapshot before = snapshot();
    for (const std::vector<std::string> &change : std::vector<std::vector<std::string>>{
             {"install", "new", new_}, {"remove", "web"}, {"replace", "web", new_}}) {
        const Result refused = certstore_as(kNobody, change);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.err, "certstore: " + change[0] + " '" + change[1] +
                                   "': cannot open the store lock " + kMgmt +
                                   "/certstore.lock for a change (only the store's owner may "
                                   "change the store)\n");
    }
    EXPECT_EQ(snapshot(), before);

    write_file(kJournal, "certstore-journal 1\n", 0600);
    const auto started = Clock::now();
    const Result pending = certstore_as(kNobody, {"list"});
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(pending.status, 0) << pending;
    EXPECT_THAT(pending.out, HasSubstr("web"));
    EXPECT_THAT(pending.err, HasSubstr("an interrupted change is pending (" + kJournal + ")"));
    // The journal is the owner's to settle, not this user's to remove.
    const Result check = certstore_as(kNobody, {"check"});
    EXPECT_EQ(check.status, 3) << check;
    EXPECT_THAT(check.out,
                HasSubstr("the store's owner settles it; mend: certstore check --repair\n"));
    EXPECT_THAT(check.out, Not(HasSubstr("rm -- ")));
    ASSERT_EQ(unlink(kJournal.c_str()), 0);
}

// On a store mounted read-only the lock still keeps readers and changers
// apart: list reads the store, install fails with the system's reason and
// changes nothing.
TEST_F(StoreLocks, AReadOnlyStoreIsReadUnderTheLock) {
    const std::string root = "/etc/certs";
    ASSERT_EQ(mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
        << strerror(errno);
    // Unmounted on every way out, so that the next case has its store back.
    const std::unique_ptr<const char, void (*)(const char *)> mounted(
        root.c_str(), [](const char *path) { EXPECT_EQ(umount(path), 0) << strerror(errno); });
    ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    const Snapshot before = snapshot();
    const Result list = certstore({"list"});
    const Result install_run = certstore({"install", "new", new_});
    const Snapshot after = snapshot();
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(list.out, HasSubstr("web"));
    EXPECT_EQ(install_run.status, 1) << install_run;
    EXPECT_THAT(install_run.err, HasSubstr(strerror(EROFS)));
    EXPECT_EQ(after, before);
}

// ---- the store lock ----------------------------------------------------------

// Once a changer waits for the store lock, new readers wait for it to go:
// a reader started while an install waits sees the installed id.
TEST_F(StoreLocks, AWaitingChangerHoldsNewReadersBack) {
    HeldStoreLock shared(LOCK_SH);
    Child install = start_tool(kCertstore, {"install", "new", new_});
    ASSERT_TRUE(wait_for_err(install, "certstore: waiting for the store lock")) << install.err_seen;
    // The reader waits too, although only a shared lock is held.
    Child reader = start_tool(kCertstore, {"list"});
    EXPECT_TRUE(wait_for_err(reader, "certstore: waiting for the store lock")) << reader.err_seen;
    shared.release();
    const Result installed = finish(install);
    EXPECT_EQ(installed.status, 0) << installed;
    const Result listed = finish(reader);
    EXPECT_EQ(listed.status, 0) << listed;
    EXPECT_THAT(listed.out, HasSubstr("new"));
}

// The installed tool waits 30 s for the store lock: a holder that lets go
// after 5 s is outwaited.
TEST_F(StoreLocks, TheStoreLockIsWaitedForUpTo30Seconds) {
    HeldStoreLock exclusive(LOCK_EX);
    const auto started = Clock::now();
    Child install = start_tool(kCertstore, {"install", "new", new_});
    ASSERT_TRUE(wait_for_err(install, "certstore: waiting for the store lock")) << install.err_seen;
    std::this_thread::sleep_until(started + 5s);
    exclusive.release();
    const Result installed = finish(install);
    EXPECT_EQ(installed.status, 0) << installed;
    EXPECT_EQ(registered("new"), "new.pem");
}

// A lock file replaced while a changer waits for it is no lock any more: the
// changer that is granted the old file locks the one that the path names
// now, and waits for its holder too.
TEST_F(StoreLocks, ALockFileReplacedWhileWaitedForIsLockedAgain) {
    HeldStoreLock old_file(LOCK_EX);
    Child install = start_tool(kCertstore, {"install", "new", new_});
    ASSERT_TRUE(wait_for_err(install, "certstore: waiting for the store lock")) << install.err_seen;
    const std::string fresh = kMgmt + "/certstore.lock.fresh";
    write_file(fresh, "", 0600);
    const int new_file = open(fresh.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(new_file, 0) << strerror(errno);
    ASSERT_EQ(flock(new_file, LOCK_EX), 0);
    ASSERT_EQ(rename(fresh.c_str(), kLock.c_str()), 0);
    old_file.release();
    // The waiter looks every 50 ms.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(registered("new"), "");
    close(new_file);
    const Result installed = finish(install);
    EXPECT_EQ(installed.status, 0) << installed;
    EXPECT_EQ(registered("new"), "new.pem");
}

// A lock file that the store's writers did not make is refused, whatever a
// user who could write /etc/certs/mgmt/ might have put there, and left as
// it is: a link (not followed, even to a file of root's of the right mode),
// a file of another user (of mode 0600 or 0666), a FIFO.
TEST_F(StoreLocks, ALockFileNotMadeByTheStoresWritersIsRefused) {
    enum Kind { kLinkToRoots, kOthers600, kOthers666, kFifo };
    struct Case {
        const char *what;
        Kind kind;
        std::string problem;
    };
    const Case cases[] = {
        {"a link to a file of root's", kLinkToRoots, "is a symbolic link"},
        {"a file of nobody's, mode 0600", kOthers600, "is owned by user 65534"},
        {"a file of nobody's, mode 0666", kOthers666, "is owned by user 65534"},
        {"a FIFO", kFifo, "is not a regular file"},
    };
    const std::string target = kInputs + "/roots";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(unlink(kLock.c_str()), 0) << strerror(errno);
        write_file(target, "root's own\n", 0600);
        switch (c.kind) {
        case kLinkToRoots:
            ASSERT_EQ(symlink(target.c_str(), kLock.c_str()), 0);
            break;
        case kOthers600:
        case kOthers666:
            write_file(kLock, "planted\n", c.kind == kOthers600 ? 0600 : 0666);
            ASSERT_EQ(chown(kLock.c_str(), kNobody, kNobody), 0);
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(kLock.c_str(), 0600), 0);
            break;
        }
        struct stat planted {};
        ASSERT_EQ(lstat(kLock.c_str(), &planted), 0);
        const Result run = certstore({"install", "new", new_});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.err, "certstore: install 'new': the store lock " + kLock + " " + c.problem +
                               "; remove it\n")
            << run;
        EXPECT_EQ(registered("new"), "");
        struct stat after {};
        ASSERT_EQ(lstat(kLock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        EXPECT_EQ(after.st_uid, planted.st_uid);
        EXPECT_EQ(after.st_size, planted.st_size);
        EXPECT_EQ(read_file(target), "root's own\n");
        if (c.kind == kLinkToRoots) {
            char buffer[256] = {};
            EXPECT_EQ(readlink(kLock.c_str(), buffer, sizeof buffer - 1),
                      static_cast<ssize_t>(target.size()));
            EXPECT_EQ(buffer, target);
        }
    }
    // Once it is gone, the next command makes its own.
    ASSERT_EQ(unlink(kLock.c_str()), 0);
    const Result installed = certstore({"install", "new", new_});
    EXPECT_EQ(installed.status, 0) << installed;
}

// ---- temporary files -----------------------------------------------------------

// A write that fails at any of its steps (each fsync, rename and link of
// the command in turn fails with EIO) leaves no temporary file behind when
// the command ends.
TEST_F(StoreLocks, AFailedWriteLeavesNoTemporaryFile) {
    int failed = 0;
    for (int n = 1; n <= 80; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        const Result run = run_tool(kCertstore, {"install", "new", new_},
                                    preloaded("CERTSTORE_FAIL_AT_CALL=" + std::to_string(n)));
        EXPECT_THAT(temporary_files(), ::testing::IsEmpty()) << run;
        if (run.status == 0) {
            break;
        }
        ++failed;
        // The next command settles what the failure left; then the store
        // is as before the install again.
        const Result next = certstore({"list"});
        EXPECT_EQ(next.status, 0) << next;
        if (!registered("new").empty()) {
            EXPECT_EQ(certstore({"remove", "new"}).status, 0);
        }
    }
    EXPECT_GT(failed, 5);
}

// A file that takes its name by a link drops its temporary name before its
// folder is synced, so that no power loss brings the temporary name back.
TEST_F(StoreLocks, ALinkedFileDropsItsTemporaryNameBeforeTheFolderSync) {
    const std::string log = kInputs + "/sync.log";
    const Result run =
        run_tool(kCertstore, {"install", "new", new_}, preloaded("CERTSTORE_SYNC_LOG=" + log));
    ASSERT_EQ(run.status, 0) << run;
    const std::vector<std::string> ops = lines(read_file(log).value_or(""));
    int links = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].rfind("link ", 0) != 0) {
            continue;
        }
        const std::string temp = ops[i].substr(5, ops[i].find(' ', 5) - 5);
        const std::string folder = temp.substr(0, temp.rfind('/'));
        std::size_t unlinked = ops.size();
        std::size_t synced = ops.size();
        for (std::size_t j = i + 1; j < ops.size(); ++j) {
            if (unlinked == ops.size() && ops[j] == "unlink " + temp) {
                unlinked = j;
            }
            if (synced == ops.size() && ops[j] == "fsync " + folder) {
                synced = j;
            }
        }
        EXPECT_LT(unlinked, synced) << ops[i];
        ++links;
    }
    EXPECT_GT(links, 0) << "the install linked no file";
}

// Only regular files of this user's with exactly the names the tool makes
// are leftovers: they go.  Anything else of a like name is a warning of
// check, stays, and is in no command's way.
TEST_F(StoreLocks, OnlyTheToolsOwnTemporaryFilesAreLeftovers) {
    enum Kind { kFile, kFolder, kOthers, kLink };
    struct Case {
        std::string path;
        Kind kind;
        bool leftover;
    };
    const Case cases[] = {
        {kStore + "/.certstore-tmp-Ab12Cd34Ef56Gh78.part", kFile, true},
        {kConf + "/.certstore-tmp-0000000000000000.part", kFile, true},
        {kStore + "/.certstore-backup", kOthers, false},
        {kStore + "/.certstore-backup2", kFile, false},
        {kMgmt + "/.certstore-", kFile, false},
        {kStore + "/.certstore-Zz9988", kFolder, false},
        {kMgmt + "/.certstore-q1w2e3", kOthers, false},
        {kConf + "/.certstore-L1nk00", kLink, false},
    };
    const std::string target = kInputs + "/linked";
    write_file(target, "kept\n");
    for (const Case &c : cases) {
        switch (c.kind) {
        case kFile:
            write_file(c.path, "partial");
            break;
        case kFolder:
            ASSERT_EQ(mkdir(c.path.c_str(), 0755), 0) << c.path;
            break;
        case kOthers:
            write_file(c.path, "someone else's");
            ASSERT_EQ(chown(c.path.c_str(), kNobody, kNobody), 0);
            break;
        case kLink:
            ASSERT_EQ(symlink(target.c_str(), c.path.c_str()), 0);
            break;
        }
    }
    const Result check = certstore({"check"});
    EXPECT_EQ(check.status, 3) << check;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_THAT(check.out, HasSubstr((c.leftover ? "leftover-file" : "temporary-look-alike") +
                                         std::string(": (no id), file '") + c.path + "'"));
    }
    const Result installed = certstore({"install", "new", new_});
    EXPECT_EQ(installed.status, 0) << installed;
    const Result repaired = certstore({"check", "--repair"});
    EXPECT_NE(repaired.status, 1) << repaired;
    EXPECT_EQ(certstore({"remove", "new"}).status, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(exists(c.path), !c.leftover) << c.path;
    }
    EXPECT_EQ(read_file(target), "kept\n");
    // The mend that check gives for each look-alike removes it, a folder too.
    const Result again = certstore({"check"});
    for (const Case &c : cases) {
        if (c.leftover) {
            continue;
        }
        const std::string::size_type line = again.out.find("file '" + c.path + "'");
        ASSERT_NE(line, std::string::npos) << c.path << "\n" << again;
        const std::string::size_type mend = again.out.find("; mend: ", line) + 8;
        const std::string command = again.out.substr(mend, again.out.find('\n', mend) - mend);
        EXPECT_EQ(system(command.c_str()), 0) << command;
        EXPECT_FALSE(exists(c.path)) << command;
    }
    EXPECT_EQ(read_file(target), "kept\n");
}

}  // namespace
