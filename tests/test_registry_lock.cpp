// SPDX-License-Identifier: MIT
// Registry updates against each other: the internal update lock.
#include "harness/harness.h"
#include "harness/interpose.h"
#include "harness/paths.h"

#include "cert_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Delays of fsync() in this process, for folders and for regular files.
using certtest::g_file_sync_delay_ms;
using certtest::g_folder_sync_delay_ms;

namespace {

// Called before each flock() of this process while set.
std::atomic<void (*)()> g_before_flock{nullptr};

}  // namespace

extern "C" int flock(int fd, int operation) {
    if (const auto hook = g_before_flock.load()) {
        hook();
    }
    using Fn = int (*)(int, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

namespace {

using namespace std::chrono_literals;

using certtest::kRegistry;

struct Listing {
    int rc = -1;
    std::vector<std::string> ids;
};

Listing list_registry() {
    GPtrArray *ids = nullptr;
    GPtrArray *files = nullptr;
    Listing listing;
    listing.rc = cert_util_get_ids_and_file_names(&ids, &files);
    if (ids == nullptr || files == nullptr) {
        ADD_FAILURE() << "the listing must create both arrays";
        listing.rc = -1;
        return listing;
    }
    for (guint i = 0; i < ids->len; ++i) {
        listing.ids.emplace_back(static_cast<const char *>(g_ptr_array_index(ids, i)));
    }
    if (ids->len != files->len) {
        listing.rc = -1;
    }
    cert_util_ptr_array_destroy(ids);
    cert_util_ptr_array_destroy(files);
    return listing;
}

std::string registry_text() { return certtest::read_file(kRegistry).value_or("<missing>"); }

// The writers' lock of the registry: flock() on this file, mode 0600,
// which a writer creates and removes again.
const std::string kRegistryLock = certtest::kStoreDir + "/.certificates.conf.lock";

// What another updater holds while it works: the writers' lock on the lock
// file as it is now (made where missing, as a writer makes it).
int hold_update_lock() {
    const int fd = open(kRegistryLock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << strerror(errno);
    return fd;
}

// Puts a new lock file in the old one's place by a rename.
void replace_lock_file() {
    const std::string temp = kRegistryLock + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(rename(temp.c_str(), kRegistryLock.c_str()), 0);
}

TEST(UpdateLock, UpdateWaitsForAnotherUpdateOfTheFile) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    const int holder = hold_update_lock();
    auto update =
        std::async(std::launch::async, [] { return cert_util_add_cert_to_cnf("web", "/web.pem"); });
    EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(registry_text(), "[Certificates]\n");
    close(holder);
    EXPECT_EQ(update.get(), 0);
    EXPECT_THAT(list_registry().ids, ElementsAre("web"));
}

TEST(UpdateLock, WaiterLocksTheFileThatReplacedTheOneItWaitedFor) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    const int first = hold_update_lock();
    auto update =
        std::async(std::launch::async, [] { return cert_util_remove_cert_from_cnf("old"); });
    std::this_thread::sleep_for(100ms);
    // The lock file is replaced and a second updater locks the new one
    // before the first lets go.
    replace_lock_file();
    certtest::write_file(kRegistry, "[Certificates]\nold=/old.pem\nkeep=/keep.pem\n");
    const int second = hold_update_lock();
    close(first);
    EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout)
        << "the update ran while the new file was locked";
    EXPECT_EQ(registry_text(), "[Certificates]\nold=/old.pem\nkeep=/keep.pem\n");
    close(second);
    EXPECT_EQ(update.get(), 0);
    EXPECT_THAT(list_registry().ids, ElementsAre("keep"));
}

TEST(UpdateLock, ServiceLockOnTheRegistryDoesNotBlockUpdates) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    // The service lock: flock() on a read-only descriptor.
    const int service = open(kRegistry.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(service, 0);
    ASSERT_EQ(flock(service, LOCK_EX | LOCK_NB), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cert_util_add_cert_to_cnf("web", "/web.pem"), 0);
    EXPECT_EQ(cert_util_remove_cert_from_cnf("web"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    close(service);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
}

// The updates that take the update lock, on a registry holding "a" and a
// properties file holding a record of "a".
struct Update {
    const char *name;
    int (*run)();
    const std::string &path;
};
const Update kUpdates[] = {
    {"add", [] { return cert_util_add_cert_to_cnf("web", "/web.pem"); }, kRegistry},
    {"remove", [] { return cert_util_remove_cert_from_cnf("a"); }, kRegistry},
    {"remove properties", [] { return cert_util_remove_cert_from_properties("a"); },
     certtest::kProperties},
};

// The wait for another update lasts exactly 30 seconds of pauses, then the
// update fails without writing.  (nanosleep() returns at once here and
// adds up the time asked for.)
TEST(UpdateLock, WaitIsBoundedAt30SecondsAndNothingIsWritten) {
    const std::string contents = "[Certificates]\na=/a.pem\n";
    certtest::write_file(kRegistry, contents);
    const int holder = hold_update_lock();
    const std::string message = "Timed out waiting for another update of '" + kRegistry + "'";
    for (const Update &c : kUpdates) {
        if (c.path != kRegistry) {
            continue;
        }
        SCOPED_TRACE(c.name);
        cert_util_clear_error();
        certtest::clear_logs();
        certtest::g_nanosleep_asked_ns = 0;
        certtest::g_instant_nanosleep = true;
        const int rc = c.run();
        certtest::g_instant_nanosleep = false;
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(certtest::g_nanosleep_asked_ns.load(), 30LL * 1000000000LL);
        EXPECT_EQ(registry_text(), contents);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        EXPECT_STREQ(cert_util_error_msg(), message.c_str());
        EXPECT_THAT(certtest::warnings(), ElementsAre(message));
    }
    close(holder);
}

// A lock file replaced at every lock call: each lock granted is on a file
// that no longer is the lock file, so the waiter opens and locks again
// without a pause.  The number of lock calls bounds that: the update gives
// up after exactly 65 536 of them, and nothing is written.
TEST(UpdateLock, LockFileReplacedAtEveryCallEndsTheWaitAfter65536LockCalls) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    ASSERT_EQ(close(hold_update_lock()), 0);
    static std::atomic<int> calls{0};
    calls = 0;
    // Far more calls than the bound: a waiter with a higher bound would get
    // its lock once the replacing stops.
    g_before_flock = [] {
        if (++calls <= 100000) {
            replace_lock_file();
        }
    };
    cert_util_clear_error();
    certtest::clear_logs();
    const int rc = cert_util_add_cert_to_cnf("web", "/web.pem");
    g_before_flock = nullptr;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(calls.load(), 65536);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(),
                 ("Timed out waiting for another update of '" + kRegistry + "'").c_str());
    EXPECT_EQ(registry_text(), "[Certificates]\n");
}

// When it cannot be told whether the locked descriptor still names the
// file (stat or fstat failing), the update fails at once with the system's
// reason instead of trying again and again; nothing is written.  Each
// update runs in a child that an alarm ends should it loop.
TEST(UpdateLock, FailedIdentityCheckFailsTheUpdateWithItsErrno) {
    const std::string contents = "[Certificates]\na=/a.pem\n";
    static const char *failing_call = nullptr;
    static int failing_errno = 0;
    for (const auto &[call, errnum] : {std::pair<const char *, int>{"stat", EOVERFLOW},
                                       std::pair<const char *, int>{"fstat", EIO}}) {
        for (const Update &u : kUpdates) {
            SCOPED_TRACE(std::string(u.name) + ", " + call + " fails");
            certtest::write_file(kRegistry, contents);
            certtest::write_file(certtest::kProperties, "[a]\nserial_no=1\n");
            const std::string &path = u.path;
            const std::string before = certtest::read_file(path).value_or("");
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(out[0]);
                alarm(10);
                failing_call = call;
                failing_errno = errnum;
                certtest::g_call_fault = [](const char *c) {
                    return strcmp(c, failing_call) == 0 ? failing_errno : 0;
                };
                const int rc = u.run();
                certtest::g_call_fault = nullptr;
                const std::string report =
                    std::to_string(rc) + " " + std::to_string(cert_util_error_code()) + " " +
                    (cert_util_error_msg() != nullptr ? cert_util_error_msg() : "");
                _exit(write(out[1], report.data(), report.size()) ==
                              static_cast<ssize_t>(report.size())
                          ? 0
                          : 2);
            }
            close(out[1]);
            char buffer[512];
            const ssize_t length = read(out[0], buffer, sizeof buffer);
            close(out[0]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status))
                << "the update did not end (signal " << WTERMSIG(status) << ")";
            const std::string expected =
                "1 1 Failed to lock '" + path + "' for an update: " + strerror(errnum);
            EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), expected);
            EXPECT_EQ(certtest::read_file(path), before);
        }
    }
}

TEST(UpdateLock, UpdateStartingWhileAnotherEndsItsWriteSucceeds) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        // Slow to sync the folder once its new file is in place.
        g_folder_sync_delay_ms = 300;
        _exit(cert_util_add_cert_to_cnf("first", "/first.pem") == 0 ? 0 : 1);
    }
    // As soon as the first update's file is in place, a second one starts
    // and is slow to sync its own new file.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (registry_text().find("first=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    g_file_sync_delay_ms = 600;
    const int second = cert_util_add_cert_to_cnf("second", "/second.pem");
    g_file_sync_delay_ms = 0;
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(second, 0) << cert_util_error_msg();
    EXPECT_THAT(list_registry().ids, ElementsAre("first", "second"));
}

// Threads of one process exclude one another too: each update has a
// descriptor of its own.
TEST(UpdateLock, ConcurrentUpdatesFromThreadsLoseNothing) {
    certtest::write_file(kRegistry, "[Certificates]\n");
    constexpr int kThreads = 4;
    constexpr int kIds = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failed] {
            for (int n = 0; n < kIds; ++n) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(n);
                if (cert_util_add_cert_to_cnf(id.c_str(), "/x.pem") != 0) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(failed.load(), 0) << cert_util_error_msg();
    const Listing listing = list_registry();
    EXPECT_EQ(listing.rc, 0);
    EXPECT_EQ(listing.ids.size(), static_cast<size_t>(kThreads * kIds));
}

// Outcome of one worker's operations, one byte each.
enum Outcome : char { kAddOk = 'a', kAddFailed = 'A', kRemoveOk = 'r', kRemoveFailed = 'R' };

constexpr int kWorkers = 6;
constexpr int kIdsPerWorker = 40;

std::string worker_id(int worker, int n) {
    return "w" + std::to_string(worker) + " id#" + std::to_string(n);
}

// Runs in a child process: adds its own ids, removes every third again, and
// writes one outcome byte per operation to fd.
[[noreturn]] void run_worker(int worker, int fd) {
    std::string outcomes;
    for (int n = 0; n < kIdsPerWorker; ++n) {
        const std::string id = worker_id(worker, n);
        const std::string file = "/certs/" + id + ".pem";
        const bool added = cert_util_add_cert_to_cnf(id.c_str(), file.c_str()) == 0;
        outcomes += added ? kAddOk : kAddFailed;
        if (!added) {
            fprintf(stderr, "worker %d: %s\n", worker, cert_util_error_msg());
            cert_util_clear_error();
        }
        if (added && n % 3 == 0) {
            const bool removed = cert_util_remove_cert_from_cnf(id.c_str()) == 0;
            outcomes += removed ? kRemoveOk : kRemoveFailed;
            if (!removed) {
                fprintf(stderr, "worker %d: %s\n", worker, cert_util_error_msg());
                cert_util_clear_error();
            }
        }
    }
    const bool written =
        write(fd, outcomes.data(), outcomes.size()) == static_cast<ssize_t>(outcomes.size());
    // _exit: the child must not run the parent's exit handlers.
    _exit(written ? 0 : 2);
}

// Six processes add and remove ids at once while the registry is listed.
// Each sync of the folder waits a little, so that the next writer may start
// while the one before still clears up its temporary names.
void expect_concurrent_updates_lose_nothing() {
    g_folder_sync_delay_ms = 1;
    certtest::write_file(kRegistry, "# comment\n[Certificates]\n[Other]\nx=1\n");
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int w = 0; w < kWorkers; ++w) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            run_worker(w, fds[1]);
        }
        close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }

    // Meanwhile the registry must list at every moment.
    int listings = 0;
    int failed_listings = 0;
    for (;;) {
        bool running = false;
        for (pid_t pid : children) {
            siginfo_t info{};
            // Looks without reaping: si_pid stays 0 while the child runs.
            running = running || (waitid(P_PID, static_cast<id_t>(pid), &info,
                                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                  info.si_pid == 0);
        }
        if (!running) {
            break;
        }
        ++listings;
        if (list_registry().rc != 0) {
            ++failed_listings;
        }
    }
    EXPECT_EQ(failed_listings, 0) << "of " << listings << " listings";

    std::set<std::string> expected;
    int failed_updates = 0;
    for (int w = 0; w < kWorkers; ++w) {
        int status = 0;
        ASSERT_EQ(waitpid(children[w], &status, 0), children[w]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        char buffer[4 * kIdsPerWorker];
        const ssize_t length = read(pipes[w], buffer, sizeof buffer);
        close(pipes[w]);
        ASSERT_GT(length, 0);
        int n = -1;
        for (ssize_t i = 0; i < length; ++i) {
            switch (buffer[i]) {
            case kAddOk:
                expected.insert(worker_id(w, ++n));
                break;
            case kAddFailed:
                ++n;
                ++failed_updates;
                break;
            case kRemoveOk:
                expected.erase(worker_id(w, n));
                break;
            default:
                ++failed_updates;
                break;
            }
        }
        EXPECT_EQ(n, kIdsPerWorker - 1);
    }
    EXPECT_EQ(failed_updates, 0) << "see the workers' messages above";

    const Listing listing = list_registry();
    ASSERT_EQ(listing.rc, 0);
    EXPECT_EQ(std::set<std::string>(listing.ids.begin(), listing.ids.end()), expected);
    EXPECT_EQ(listing.ids.size(), expected.size()) << "an id listed twice";
    EXPECT_THAT(registry_text(), testing::HasSubstr("[Other]\nx=1\n"));
    // No writer removed another's temporary file or left its own.
    EXPECT_THAT(certtest::list_dir(certtest::kStoreDir), ElementsAre("certificates.conf"));
    g_folder_sync_delay_ms = 0;
}

TEST(UpdateLock, ConcurrentUpdatesLoseNothing) { expect_concurrent_updates_lose_nothing(); }

// Where the file system cannot exchange two names, the write renames over
// the old file and keeps a second name of it meanwhile.
TEST(UpdateLock, ConcurrentUpdatesLoseNothingWithoutExchange) {
    certtest::g_call_fault = [](const char *call) {
        return strcmp(call, "renameat2") == 0 ? EINVAL : 0;
    };
    expect_concurrent_updates_lose_nothing();
    certtest::g_call_fault = nullptr;
}

}  // namespace
