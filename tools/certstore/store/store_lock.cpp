// SPDX-License-Identifier: MIT
#include "store/store_lock.h"

#include "output/output.h"
#include "output/result.h"
#include "store/journal.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/test_step.h"

#include "cert_util.h"
#include "current_file_lock.h"
#include "error_text.h"
#include "file_trust.h"
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace certstore {
namespace {

constexpr std::int64_t kAnnounceAfterMs = 1000;
constexpr std::int64_t kPollMs = 50;
// How often a lock file replaced while the lock was waited for is opened
// again.
constexpr int kLockFileReplacements = 3;
// A reader without the lock: reads at most this often, and waits at most
// this long in all for a change under way to end, looking this often.
constexpr int kUnlockedReads = 20;
constexpr std::int64_t kChangeWaitMs = 2000;
constexpr std::int64_t kUnlockedPollMs = 5;

bool g_without_lock = false;

// Milliseconds of the monotonic clock, in 64 bits also where long has 32.
std::int64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
// The lock calls of one wait at most: the deadline ends it long before.
constexpr int kMaxLockCalls = 1 << 16;

// Why the open lock file (of the check why) may not be used as it is, or "".
std::string distrust_text(certutil::Distrust why, const struct stat &st) {
    switch (why) {
    case certutil::Distrust::kTrusted:
        break;
    case certutil::Distrust::kType:
        return "is not a regular file";
    case certutil::Distrust::kOwner:
        return "is owned by user " + std::to_string(st.st_uid);
    case certutil::Distrust::kMode:
        return "has mode " + std::to_string((st.st_mode >> 6) & 7) +
               std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ", not 600";
    }
    return "";
}

// Puts a new lock file of this user, mode 0600, in the place of path.
// Descriptors of the old file that others hold lock nothing any more: the
// lock is taken on the file that path names (see acquire()).
bool replace_lock_file(const std::string &path) {
    certutil::TempFile temp;
    if (!temp.create_unique(certutil::folder_of(path), kTempPrefix, kTempSuffix) ||
        fchmod(temp.fd(), 0600) != 0 || temp.close() != 0 ||
        rename(temp.path().c_str(), path.c_str()) != 0) {
        return false;
    }
    temp.forget();
    return sync_folder(certutil::folder_of(path)).ok();
}

// The gate of the store lock: an open-file-description write lock on the
// lock file's first byte, held by a changer while it waits for the store
// lock (flock(), which it does not touch).  Released when destroyed; a
// process that dies drops it with its descriptor.
class Gate {
public:
    explicit Gate(int fd) : fd_(fd) {}
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    ~Gate() {
        if (held_) {
            struct flock request = range(F_UNLCK);
            fcntl(fd_, F_OFD_SETLK, &request);
        }
    }
    // Forgets a gate whose descriptor is closed already (which let it go).
    void forget() { held_ = false; }
    // Takes the gate; false while another changer holds it.  Where such
    // locks are not to be had, the changer goes on without it.
    bool take() {
        if (fd_ < 0 || held_) {
            return true;
        }
        struct flock request = range(F_WRLCK);
        if (fcntl(fd_, F_OFD_SETLK, &request) == 0) {
            held_ = true;
            return true;
        }
        return errno != EAGAIN && errno != EACCES;
    }
    // Whether a changer waits (or holds the gate).
    bool busy() const {
        if (fd_ < 0) {
            return false;
        }
        struct flock request = range(F_RDLCK);
        return fcntl(fd_, F_OFD_GETLK, &request) == 0 && request.l_type != F_UNLCK;
    }

private:
    static struct flock range(short type) {
        struct flock request {};
        request.l_type = type;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        request.l_len = 1;
        return request;
    }
    int fd_;
    bool held_ = false;
};

// The pid that the exclusive holder wrote into the lock file, if that
// process is alive.
std::optional<long> lock_holder(int fd) {
    char buffer[32] = {};
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    char *end = nullptr;
    const long pid = strtol(buffer, &end, 10);
    if (pid <= 0 || end == buffer || pid == getpid() ||
        (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        return std::nullopt;
    }
    return pid;
}

std::string holder_text(const std::optional<long> &pid) {
    return pid ? "held by process " + std::to_string(*pid) : "held by another certstore";
}

// What a reader without the lock compares before and after its read: the
// stamps of every file and folder that a change of certstore touches.  A
// change replaces the registry, the properties file and the CRL file by a
// rename (a new inode), and makes and removes names in the folders (new
// times); the exclusive holder of the store lock writes its pid into the
// lock file when it takes the lock and empties it when it lets go.
struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Stamp &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime_s == o.mtime_s && mtime_ns == o.mtime_ns && ctime_s == o.ctime_s &&
               ctime_ns == o.ctime_ns;
    }
};

Stamp stamp(const std::string &path) {
    Stamp s;
    struct stat st {};
    // Through the image's own links (a folder may be one), and a link
    // that leads nowhere counts as there.
    if (stat(path.c_str(), &st) == 0 || lstat(path.c_str(), &st) == 0) {
        s = {true,
             st.st_dev,
             st.st_ino,
             st.st_size,
             static_cast<long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec,
             static_cast<long>(st.st_ctim.tv_sec),
             st.st_ctim.tv_nsec};
    }
    return s;
}

// The paths of the snapshot; the first two tell a change under way.
std::vector<std::string> watched_paths() {
    return {journal_path(),     lock_path(),      folder_of(lock_path()),
            store_folder(),     store().registry, folder_of(store().properties),
            store().properties, store().ca_path,  store().crl_folder,
            store().crl_file};
}

struct Snapshot {
    std::vector<Stamp> stamps;  // of watched_paths(), in order
    bool operator==(const Snapshot &o) const { return stamps == o.stamps; }
    bool journal() const { return stamps[0].exists; }
    // A journal, or a holder of the exclusive lock at work (or one that
    // died before it could empty the lock file).
    bool busy() const { return journal() || stamps[1].size > 0; }
};

Snapshot snapshot() {
    Snapshot s;
    for (const std::string &path : watched_paths()) {
        s.stamps.push_back(stamp(path));
    }
    return s;
}

// Opens the lock file at path into *out (creating it where missing), as
// StoreLock::open() says.
Status open_lock_file(const std::string &path, certutil::UniqueFd *out) {
    for (int tries = 0; tries < kLockFileReplacements; ++tries) {
        certutil::UniqueFd fd(::open(path.c_str(), kOpenFlags));
        if (!fd && errno == ENOENT) {
            fd.reset(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
            if (!fd && errno == EEXIST) {
                continue;  // made meanwhile by another command
            }
        }
        bool read_only = false;
        if (!fd && errno == EROFS) {
            // Nothing can change on a read-only file system: the lock still
            // keeps readers and changers apart.
            fd.reset(::open(path.c_str(), (kOpenFlags & ~O_RDWR) | O_RDONLY));
            read_only = static_cast<bool>(fd);
        }
        if (!fd) {
            if (errno == ENOENT || errno == EACCES || errno == EROFS) {
                // No store yet (init has not run), or a user who may not
                // open the lock file: that one reads without it.
                g_without_lock = errno != ENOENT;
                return success();
            }
            if (errno == ELOOP) {
                return fail("the store lock " + printable(path) + " is a symbolic link; remove it");
            }
            return system_failure("cannot open the store lock " + printable(path), errno);
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            return system_failure("cannot examine the store lock " + printable(path), errno);
        }
        const certutil::Distrust why = certutil::distrust_of(st, certutil::own_file(0600));
        if (why == certutil::Distrust::kTrusted ||
            (read_only && why == certutil::Distrust::kMode)) {
            *out = std::move(fd);
            return success();
        }
        // A file of this user's that only has another mode (an older
        // certstore made it 0644) is replaced; anything else is not ours.
        if (why != certutil::Distrust::kMode || !replace_lock_file(path)) {
            return fail("the store lock " + printable(path) + " " + distrust_text(why, st) +
                        "; remove it");
        }
    }
    return fail("cannot open the store lock " + printable(path) + ": it keeps changing");
}

// One wait for the store lock, on the base layer's protocol for locking the
// file that a path names (current_file_lock.h): the store lock's own open,
// lock call and pause, and what they keep between the calls.
struct Acquiring {
    LockMode mode = LockMode::kShared;
    // A lock taken afresh passes the gate; one that is held already is
    // converted without it: a reader that settles must not wait for a
    // changer that waits for it.
    bool gated = true;
    std::int64_t started = 0;
    std::int64_t deadline = 0;
    bool announced = false;
    certutil::UniqueFd first;  // the lock file opened already
    int replaced = 0;          // lock files replaced while they were waited for
    int fd = -1;               // the descriptor of the last lock call
    std::optional<Gate> gate;  // on fd
    std::optional<Failure> failure;
};

std::string gave_up_text(int fd, const Acquiring &wait) {
    return "the store lock " + lock_path() + " is " +
           holder_text(fd < 0 ? std::nullopt : lock_holder(fd)) + "; gave up after " +
           std::to_string((now_ms() - wait.started + 500) / 1000) + " s";
}

int open_store_lock(const char *path, void *state) noexcept {
    auto *wait = static_cast<Acquiring *>(state);
    // The protocol closed the descriptor of the gate, if any: that let it go.
    if (wait->gate) {
        wait->gate->forget();
        wait->gate.reset();
    }
    wait->fd = -1;
    if (wait->first) {
        return wait->first.release();
    }
    // The lock file was replaced while we waited: lock the new one, a few
    // times at most and within the wait (a path that never names the file
    // opened must not keep the command spinning).
    if (++wait->replaced > kLockFileReplacements || now_ms() >= wait->deadline) {
        wait->failure =
            fail("cannot open the store lock " + printable(path) + ": it keeps changing");
        errno = ESTALE;
        return -1;
    }
    certutil::UniqueFd fd;
    if (Status opened = open_lock_file(path, &fd); !opened.ok()) {
        wait->failure = opened.failure();
        errno = EIO;
        return -1;
    }
    if (!fd) {
        wait->failure = fail(std::string("the store lock ") + path + " went away");
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}

// A changer that waits holds the gate, and new readers wait for it to go,
// so that readers that keep overlapping cannot starve a changer.
int try_store_lock(int fd, void *state) noexcept {
    auto *wait = static_cast<Acquiring *>(state);
    wait->fd = fd;
    if (!wait->gate) {
        wait->gate.emplace(wait->gated ? fd : -1);
    }
    const bool may_try =
        wait->mode == LockMode::kExclusive ? wait->gate->take() : !wait->gate->busy();
    if (!may_try) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return flock(fd, (wait->mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

bool pause_for_store_lock(void *state) noexcept {
    auto *wait = static_cast<Acquiring *>(state);
    const std::int64_t now = now_ms();
    if (now >= wait->deadline) {
        wait->failure = fail(gave_up_text(wait->fd, *wait));
        return false;
    }
    if (!wait->announced && now - wait->started >= kAnnounceAfterMs) {
        fprintf(stderr, "certstore: waiting for the store lock %s, %s\n", lock_path().c_str(),
                holder_text(lock_holder(wait->fd)).c_str());
        wait->announced = true;
    }
    usleep(kPollMs * 1000);
    return true;
}

}  // namespace

std::string lock_path() { return store().lock; }

std::int64_t store_lock_deadline() { return now_ms() + lock_wait_ms(); }

StoreLock &StoreLock::operator=(StoreLock &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        locked_ = other.locked_;
        mode_ = other.mode_;
        other.locked_ = false;
    }
    return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() noexcept {
    if (fd_ && locked_ && mode_ == LockMode::kExclusive) {
        // No waiter may take this process for the holder any more.
        if (ftruncate(fd_.get(), 0) != 0) {
            // The pid left behind names a dead process: waiters skip it.
        }
    }
    fd_.reset();
    locked_ = false;
}

Status StoreLock::open() { return open_lock_file(lock_path(), &fd_); }

Status StoreLock::acquire(LockMode mode, std::int64_t deadline_ms) {
    if (!fd_) {
        return success();
    }
    if (locked_ && mode_ == LockMode::kExclusive && mode == LockMode::kShared) {
        if (ftruncate(fd_.get(), 0) != 0) {
            // As in release().
        }
    }
    Acquiring wait;
    wait.mode = mode;
    wait.gated = !locked_;
    wait.started = now_ms();
    wait.deadline = deadline_ms;
    wait.first = std::move(fd_);
    locked_ = false;
    const std::string path = lock_path();
    const certutil::LockKind kind{kOpenFlags,      try_store_lock, 0, certutil::Lookup::kNoFollow,
                                  open_store_lock, &wait};
    certutil::LockResult locked = certutil::lock_current_file(
        path.c_str(), kind, certutil::WaitPolicy{kMaxLockCalls, pause_for_store_lock, &wait});
    if (wait.gate) {
        // Let go of the gate now: on the descriptor held, or on none.
        if (locked.status != certutil::LockStatus::kHeld) {
            wait.gate->forget();
        }
        wait.gate.reset();
    }
    switch (locked.status) {
    case certutil::LockStatus::kHeld:
        break;
    case certutil::LockStatus::kOpenFailed:
        return wait.failure
                   ? *wait.failure
                   : system_failure("cannot open the store lock " + printable(path), locked.errnum);
    case certutil::LockStatus::kLockFailed:
        return system_failure("cannot lock " + path, locked.errnum);
    case certutil::LockStatus::kCheckFailed:
        return system_failure("cannot examine the store lock " + printable(path), locked.errnum);
    case certutil::LockStatus::kTimedOut:
        return wait.failure ? *wait.failure : fail(gave_up_text(-1, wait));
    }
    fd_ = std::move(locked.fd);
    locked_ = true;
    mode_ = mode;
    if (mode == LockMode::kExclusive) {
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd_.get(), 0) != 0 ||
            pwrite(fd_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // Waiters then name no holder; the lock itself is held.
        }
    }
    return success();
}

bool reading_without_lock() { return g_without_lock; }

Status read_consistently(const std::function<Status()> &read) {
    // A read inside another one is checked by the outer read.
    static int depth = 0;
    if (!g_without_lock || depth > 0) {
        return read();
    }
    struct Nested {
        Nested() { ++depth; }
        ~Nested() { --depth; }
    } nested;
    const std::int64_t busy_deadline = now_ms() + kChangeWaitMs;
    for (int attempt = 0; attempt < kUnlockedReads; ++attempt) {
        Snapshot before = snapshot();
        while (before.busy() && now_ms() < busy_deadline) {
            usleep(kUnlockedPollMs * 1000);
            before = snapshot();
        }
        Status result = read();
        const Snapshot after = snapshot();
        if (after == before && (!before.busy() || now_ms() >= busy_deadline)) {
            if (before.journal()) {
                fprintf(stderr,
                        "certstore: warning: an interrupted change is pending (%s); what is "
                        "shown may be part of it; a command of the store's owner settles it\n",
                        journal_path().c_str());
            }
            return result;
        }
    }
    return fail("the store kept changing while it was read; try again");
}

void between_reads() {
    if (g_without_lock) {
        test_step("between the reads of a reader without the lock");
    }
}

bool service_lock_busy() {
    const certutil::UniqueFd fd(::open(store().properties.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;  // the library reports a missing file itself
    }
    // Closing fd releases the lock if it was taken.
    return flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace certstore
