// SPDX-License-Identifier: MIT
// The service lock: attempts, pauses, messages, and a lock that follows the
// file when it is replaced during the wait.
//
// This executable takes the harness's sleep() stand-in (a pause only counts
// and may run a step of the test) and stands in for flock(): a lock attempt
// may be made to fail with a chosen errno.  The library reaches both
// through the PLT.
#include "harness/harness.h"
#include "harness/interpose.h"
#include "harness/paths.h"

#include "cert_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using certtest::g_on_pause;
using certtest::g_pauses;

int g_lock_attempts = 0;      // flock(LOCK_EX ...) calls
std::vector<int> g_refusals;  // errnos for the next attempts

int real_flock(int fd, int operation) {
    using Fn = int (*)(int, int);
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
    return fn(fd, operation);
}

}  // namespace

extern "C" int flock(int fd, int operation) {
    if ((operation & LOCK_EX) != 0) {
        ++g_lock_attempts;
        if (!g_refusals.empty()) {
            errno = g_refusals.front();
            g_refusals.erase(g_refusals.begin());
            return -1;
        }
    }
    return real_flock(fd, operation);
}

namespace {

const char *const kPath = certtest::kProperties.c_str();
using certtest::open_descriptors;

struct stat stat_of(const char *path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st;
}

bool names_file(int fd, const char *path) {
    struct stat by_fd {};
    const struct stat by_path = stat_of(path);
    return fstat(fd, &by_fd) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

// Another holder of the lock: its own descriptor, locked without the
// library.
class Holder {
public:
    explicit Holder(const char *path) : fd_(open(path, O_RDONLY)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(real_flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    ~Holder() { release(); }
    void release() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Whether the lock on path is free for a descriptor of its own.
bool lock_is_free(const char *path) {
    const int fd = open(path, O_RDONLY);
    const bool free = fd >= 0 && real_flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return free;
}

// Replaces the file at path by a new one, as the synced write does.
void replace_file(const char *path) {
    const std::string temporary = std::string(path) + ".new";
    certtest::write_file(temporary, "[replaced]\n");
    ASSERT_EQ(rename(temporary.c_str(), path), 0);
}

class ServiceLock : public ::testing::Test {
protected:
    void SetUp() override {
        certtest::write_file(kPath, "");
        g_pauses = 0;
        g_lock_attempts = 0;
        g_on_pause = nullptr;
        g_refusals.clear();
    }
    void TearDown() override { g_on_pause = nullptr; }

    static constexpr int kUntouched = -77;
};

TEST_F(ServiceLock, FreeLockIsTakenAtOnceAndHeldUntilUnlocked) {
    int fd = kUntouched;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(g_lock_attempts, 1);
    ASSERT_GE(fd, 0);
    // Opened read only and with no other flag: no O_CLOEXEC, and none of
    // the status flags that an open could set.
    EXPECT_EQ(fcntl(fd, F_GETFL) &
                  (O_ACCMODE | O_APPEND | O_NONBLOCK | O_SYNC | O_DSYNC | O_NOATIME | O_DIRECT),
              O_RDONLY);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    EXPECT_TRUE(names_file(fd, kPath));
    EXPECT_FALSE(lock_is_free(kPath));

    cert_util_unlock(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
    EXPECT_TRUE(lock_is_free(kPath));
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST_F(ServiceLock, MissingFileIsNotCreated) {
    const char *path = "/etc/certs/mgmt/conf/none.conf";
    const size_t before = open_descriptors();
    int fd = kUntouched;
    EXPECT_EQ(cert_util_lock(&fd, path), 1);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(certtest::read_file(path).has_value());
    EXPECT_THAT(certtest::warnings(), ElementsAre("Failed to open certificate service file "
                                                  "'/etc/certs/mgmt/conf/none.conf': " +
                                                  std::string(strerror(ENOENT)) + "\n"));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);

    // No path is a file that cannot be opened either.
    certtest::clear_logs();
    EXPECT_EQ(cert_util_lock(&fd, nullptr), 1);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to open certificate service file '(null)': " +
                            std::string(strerror(EFAULT)) + "\n"));
}

TEST_F(ServiceLock, LockHeldForTheWholeWaitTimesOutAfter32Pauses) {
    Holder other(kPath);
    const size_t before = open_descriptors();
    int fd = kUntouched;
    EXPECT_EQ(cert_util_lock(&fd, kPath), 1);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(g_lock_attempts, 32);
    EXPECT_EQ(g_pauses, 32);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to acquire certificate service lock: time out\n"));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST_F(ServiceLock, LockReleasedDuringTheWaitIsTakenAtTheNextAttempt) {
    Holder other(kPath);
    g_on_pause = [&](int pause) {
        if (pause == 5) {
            other.release();
        }
    };
    int fd = kUntouched;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    EXPECT_EQ(g_pauses, 5);
    EXPECT_EQ(g_lock_attempts, 6);
    cert_util_unlock(fd);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST_F(ServiceLock, RetryableErrorsArePausedAfterOthersEndTheWait) {
    struct Case {
        int errnum;
        bool retried;
    };
    for (const Case &c : {Case{EINTR, true}, Case{EAGAIN, true}, Case{EACCES, true},
                          Case{ENOLCK, false}, Case{EBADF, false}}) {
        SCOPED_TRACE(strerror(c.errnum));
        g_pauses = 0;
        g_lock_attempts = 0;
        certtest::clear_logs();
        g_refusals = {c.errnum, c.errnum};
        const size_t before = open_descriptors();
        int fd = kUntouched;
        if (c.retried) {
            ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
            EXPECT_EQ(g_pauses, 2);
            EXPECT_EQ(g_lock_attempts, 3);
            EXPECT_THAT(certtest::warnings(), IsEmpty());
            cert_util_unlock(fd);
        } else {
            EXPECT_EQ(cert_util_lock(&fd, kPath), 1);
            EXPECT_EQ(fd, kUntouched);
            EXPECT_EQ(g_pauses, 0);
            EXPECT_EQ(g_lock_attempts, 1);
            EXPECT_THAT(certtest::warnings(),
                        ElementsAre("Failed to acquire certificate service lock: " +
                                    std::string(strerror(c.errnum)) + "\n"));
        }
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST_F(ServiceLock, SecondLockInTheSameProcessIsRefused) {
    int first = kUntouched;
    ASSERT_EQ(cert_util_lock(&first, kPath), 0);
    int second = kUntouched;
    EXPECT_EQ(cert_util_lock(&second, kPath), 1);
    EXPECT_EQ(second, kUntouched);
    EXPECT_EQ(g_pauses, 32);
    cert_util_unlock(first);
}

// A waiter that opened the file before its holder replaced it by a rename
// must not end up locking the old file: it would then hold "the" lock
// alongside whoever locks the new one.
TEST_F(ServiceLock, LockWaitedForAcrossAReplacementIsOnTheCurrentFile) {
    auto holder = std::make_unique<Holder>(kPath);
    std::unique_ptr<Holder> next;
    g_on_pause = [&](int pause) {
        if (pause == 1) {
            // The holder writes a new file and lets go; someone else locks
            // the new file straight away.
            replace_file(kPath);
            next = std::make_unique<Holder>(kPath);
            holder.reset();
        } else if (pause == 2) {
            next.reset();
        }
    };
    int fd = kUntouched;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    // Refused, granted on the old file (given up, no pause), refused on the
    // new one, granted.
    EXPECT_EQ(g_lock_attempts, 4);
    EXPECT_EQ(g_pauses, 2);
    EXPECT_TRUE(names_file(fd, kPath));
    EXPECT_FALSE(lock_is_free(kPath));
    cert_util_unlock(fd);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST_F(ServiceLock, FileReplacedAtEveryPauseStillEndsAfter32Attempts) {
    auto holder = std::make_unique<Holder>(kPath);
    g_on_pause = [&](int) {
        replace_file(kPath);
        auto next = std::make_unique<Holder>(kPath);
        holder = std::move(next);
    };
    const size_t before = open_descriptors();
    int fd = kUntouched;
    EXPECT_EQ(cert_util_lock(&fd, kPath), 1);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(g_lock_attempts, 32);
    EXPECT_EQ(g_pauses, 16);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to acquire certificate service lock: time out\n"));
}

TEST_F(ServiceLock, FileRemovedDuringTheWaitFailsToOpen) {
    auto holder = std::make_unique<Holder>(kPath);
    g_on_pause = [&](int) {
        unlink(kPath);
        holder.reset();
    };
    int fd = kUntouched;
    EXPECT_EQ(cert_util_lock(&fd, kPath), 1);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(g_pauses, 1);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to open certificate service file '" + std::string(kPath) +
                            "': " + strerror(ENOENT) + "\n"));
}

// A lock whose descriptor cannot be checked against the path (stat or
// fstat failing) is not taken for a replaced file: the lock fails at once
// with the system's reason, which is only logged.
TEST_F(ServiceLock, FailedIdentityCheckFailsAtOnceWithTheSystemsText) {
    static const char *failing_call = nullptr;
    static int failing_errno = 0;
    for (const auto &[call, errnum] : {std::pair<const char *, int>{"stat", EOVERFLOW},
                                       std::pair<const char *, int>{"fstat", EIO},
                                       std::pair<const char *, int>{"stat", EACCES}}) {
        SCOPED_TRACE(std::string(call) + ": " + strerror(errnum));
        certtest::clear_logs();
        g_pauses = 0;
        g_lock_attempts = 0;
        const size_t before = open_descriptors();
        failing_call = call;
        failing_errno = errnum;
        certtest::g_call_fault = [](const char *c) {
            return strcmp(c, failing_call) == 0 ? failing_errno : 0;
        };
        int fd = kUntouched;
        const int rc = cert_util_lock(&fd, kPath);
        certtest::g_call_fault = nullptr;
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(fd, kUntouched);
        EXPECT_EQ(g_lock_attempts, 1);
        EXPECT_EQ(g_pauses, 0);
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_TRUE(lock_is_free(kPath));
        EXPECT_THAT(certtest::warnings(),
                    ElementsAre("Failed to check certificate service file '" + std::string(kPath) +
                                "': " + strerror(errnum) + "\n"));
    }
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

TEST_F(ServiceLock, PreconditionsNameTheFunction) {
    const size_t before = open_descriptors();
    EXPECT_EQ(cert_util_lock(nullptr, kPath), 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(g_lock_attempts, 0);
    cert_util_unlock(-1);
    EXPECT_THAT(certtest::criticals(), ElementsAre("cert_util_lock: assertion 'fd != NULL' failed",
                                                   "cert_util_unlock: assertion 'fd >= 0' failed"));
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST_F(ServiceLock, UnlockOfAClosedDescriptorLogsBothMessages) {
    int fd = kUntouched;
    ASSERT_EQ(cert_util_lock(&fd, kPath), 0);
    ASSERT_EQ(close(fd), 0);
    cert_util_unlock(fd);
    const std::string text = strerror(EBADF);
    EXPECT_THAT(certtest::warnings(),
                ElementsAre("Failed to unlock certificate service lock: " + text + "\n",
                            "Failed to close certificate service lock file: " + text + "\n"));
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_TRUE(lock_is_free(kPath));
}

}  // namespace
