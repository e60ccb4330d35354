// SPDX-License-Identifier: MIT
// The store transaction: the store lock, settling an interrupted
// transaction under it, and sweeping the tool's leftover files.
#include "transaction.h"

#include "settle.h"
#include "test_step.h"

#include "cert_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace certstore {
namespace {

constexpr std::int64_t kAnnounceAfterMs = 1000;
constexpr std::int64_t kPollMs = 50;

std::string mgmt_folder() {
    return std::string(cert_util_get_cert_root_path()) + "mgmt";
}

std::string conf_folder() {
    GChars folder(g_path_get_dirname(cert_util_get_properties_conf_full()));
    return folder.get();
}

// Milliseconds of the monotonic clock, in 64 bits also where long has 32.
std::int64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string errno_text(const std::string &what, int error) {
    return what + ": " + strerror(error);
}

// ---- The library's temporary names ------------------------------------------

// The library replaces the registry and the properties file through the
// names ".NAME.tmp" and ".NAME.old" beside them, under its writers' lock (an
// open-file-description lock on the file, and on the new file while it
// writes).  A writer that was stopped leaves them behind, and only the
// library's next write of that file would clear them: certstore takes them
// for leftovers once no writer holds either lock.
std::vector<std::string> tool_leftovers();

struct LibraryTemp {
    std::string path;    // ".NAME.tmp" or ".NAME.old"
    std::string target;  // the file it belongs to
};

std::vector<LibraryTemp> library_temps() {
    std::vector<LibraryTemp> out;
    for (const char *target : {cert_util_get_cert_conf_full(), cert_util_get_properties_conf_full()}) {
        GChars folder(g_path_get_dirname(target));
        GChars base(g_path_get_basename(target));
        for (const char *suffix : {".tmp", ".old"}) {
            std::string path = std::string(folder.get()) + "/." + base.get() + suffix;
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                out.push_back({std::move(path), target});
            }
        }
    }
    return out;
}

// Whether some writer holds the writers' lock on the file at path.
bool write_lock_held(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    // A read lock conflicts with write locks only, so the probe ignores
    // read locks (this process's own among them).
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool library_temp_in_use(const LibraryTemp &temp) {
    return write_lock_held(temp.target) || write_lock_held(temp.path);
}

// Removes a library temporary name while holding off its writers: a read
// lock on the file it belongs to, taken only while no writer holds it.
// Leaves it where a writer is at work (its write clears it).
Status remove_library_temp(const LibraryTemp &temp) {
    const int fd = open(temp.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd >= 0) {
        struct flock hold {};
        hold.l_type = F_RDLCK;
        hold.l_whence = SEEK_SET;
        struct stat held {};
        struct stat now {};
        const bool locked = fcntl(fd, F_OFD_SETLK, &hold) == 0 && fstat(fd, &held) == 0 &&
                            stat(temp.target.c_str(), &now) == 0 &&
                            held.st_dev == now.st_dev && held.st_ino == now.st_ino;
        if (!locked || write_lock_held(temp.path)) {
            close(fd);
            return success();
        }
        Status removed = remove_file_durably(temp.path);
        close(fd);
        return removed;
    }
    if (library_temp_in_use(temp)) {
        return success();
    }
    return remove_file_durably(temp.path);
}

Status sweep_leftovers() {
    for (const std::string &path : tool_leftovers()) {
        if (Status removed = remove_file_durably(path); !removed.ok()) {
            return removed;
        }
    }
    for (const LibraryTemp &temp : library_temps()) {
        if (Status removed = remove_library_temp(temp); !removed.ok()) {
            return removed;
        }
    }
    return success();
}

bool journal_exists() {
    struct stat st {};
    return lstat(journal_path().c_str(), &st) == 0;
}

// Settles journal and removes it; tells what it did on stderr (and in
// *done) where told is set, and always what it left alone.
Status settle_journal(const Journal &journal, std::vector<std::string> *done,
                      bool told = true) {
    const Result<Settlement> settled = settle(journal);
    if (!settled.ok()) {
        return settled.failure();
    }
    if (Status removed = remove_journal(); !removed.ok()) {
        return removed;
    }
    if (!settled.value().left_alone.empty()) {
        warn("left " + describe(journal) + " unsettled, its journal removed: " +
             join(settled.value().left_alone, "; "));
    } else if (told) {
        const std::string line =
            (settled.value().finished ? "finished " : "undid ") + describe(journal);
        fprintf(stderr, "certstore: %s\n", line.c_str());
        if (done != nullptr) {
            done->push_back(line);
        }
    }
    return success();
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
    // Takes the gate; false while another changer holds it.  Where it
    // cannot be had at all (a descriptor open for reading only, no such
    // locks here), the changer goes on without it.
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

}  // namespace

std::string lock_path() { return mgmt_folder() + "/certstore.lock"; }

// ---- The store lock ----------------------------------------------------------------

StoreLock::StoreLock(StoreLock &&other) noexcept
    : fd_(other.fd_), writable_(other.writable_), locked_(other.locked_), mode_(other.mode_) {
    other.fd_ = -1;
    other.locked_ = false;
}

StoreLock &StoreLock::operator=(StoreLock &&other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        writable_ = other.writable_;
        locked_ = other.locked_;
        mode_ = other.mode_;
        other.fd_ = -1;
        other.locked_ = false;
    }
    return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
    if (fd_ < 0) {
        return;
    }
    if (mode_ == LockMode::kExclusive && writable_) {
        // No waiter may take this process for the holder any more.
        if (ftruncate(fd_, 0) != 0) {
            // The pid left behind names a dead process: waiters skip it.
        }
    }
    close(fd_);
    fd_ = -1;
    locked_ = false;
}

Status StoreLock::open_file() {
    const std::string path = lock_path();
    const int flags = O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0644);
    if (fd >= 0) {
        // A new lock file is owned like the store folder, 0644.
        struct stat st {};
        if (stat(store_folder().c_str(), &st) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
            fchmod(fd, 0644) != 0) {
            // The lock works all the same; only its owner is the caller.
        }
        writable_ = true;
    } else if (errno == EEXIST) {
        fd = open(path.c_str(), O_RDWR | flags);
        writable_ = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS)) {
            fd = open(path.c_str(), O_RDONLY | flags);
        }
    }
    if (fd < 0) {
        if (errno == ENOENT || errno == EACCES || errno == EROFS) {
            // No store yet (init has not run), or a reader who may not create
            // the lock file: there is nothing certstore could have half-changed.
            return success();
        }
        return Failure{1, errno_text("cannot open the store lock " + path, errno)};
    }
    fd_ = fd;
    return success();
}

Status StoreLock::acquire(LockMode mode, std::int64_t deadline_ms) {
    if (fd_ < 0) {
        return success();
    }
    if (mode_ == LockMode::kExclusive && mode == LockMode::kShared && writable_) {
        if (ftruncate(fd_, 0) != 0) {
            // As in release().
        }
    }
    const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const std::int64_t started = now_ms();
    bool announced = false;
    // A changer that waits holds the gate, and new readers wait for it to
    // go, so that readers that keep overlapping cannot starve a changer.
    // Taking or converting a lock that is held already skips the gate: a
    // reader that settles must not wait for a changer that waits for it.
    Gate gate(locked_ ? -1 : fd_);
    for (;;) {
        const bool may_try = mode == LockMode::kExclusive ? gate.take() : !gate.busy();
        if (may_try && flock(fd_, operation) == 0) {
            break;
        }
        if (may_try && errno != EWOULDBLOCK && errno != EINTR) {
            return Failure{1, errno_text("cannot lock " + lock_path(), errno)};
        }
        const std::int64_t now = now_ms();
        if (now >= deadline_ms) {
            return Failure{1, "the store lock " + lock_path() + " is " +
                                  holder_text(lock_holder(fd_)) + "; gave up after " +
                                  std::to_string((now - started + 500) / 1000) + " s"};
        }
        if (!announced && now - started >= kAnnounceAfterMs) {
            fprintf(stderr, "certstore: waiting for the store lock %s, %s\n",
                    lock_path().c_str(), holder_text(lock_holder(fd_)).c_str());
            announced = true;
        }
        usleep(kPollMs * 1000);
    }
    locked_ = true;
    mode_ = mode;
    if (mode == LockMode::kExclusive && writable_) {
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd_, 0) != 0 ||
            pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // Waiters then name no holder; the lock itself is held.
        }
    }
    return success();
}

Result<StoreLock> lock_store(LockMode mode, Recovery recovery) {
    StoreLock lock;
    if (Status opened = lock.open_file(); !opened.ok()) {
        return opened.failure();
    }
    if (!lock.held()) {
        return lock;
    }
    const std::int64_t deadline = now_ms() + lock_wait_ms();
    if (Status taken = lock.acquire(mode, deadline); !taken.ok()) {
        return taken.failure();
    }
    if (recovery == Recovery::kLeave) {
        return lock;
    }
    if (mode == LockMode::kExclusive) {
        if (Status settled = settle_store(lock); !settled.ok()) {
            return settled.failure();
        }
        return lock;
    }
    if (!journal_exists() && leftover_files().empty()) {
        return lock;
    }
    // A reader that finds an interrupted change settles it first, under the
    // exclusive lock, and then reads under the shared lock again.
    if (Status taken = lock.acquire(LockMode::kExclusive, deadline); !taken.ok()) {
        return taken.failure();
    }
    if (Status settled = settle_store(lock); !settled.ok()) {
        fprintf(stderr, "certstore: warning: %s; run 'certstore check --repair'\n",
                settled.failure().message.c_str());
    }
    if (Status taken = lock.acquire(LockMode::kShared, deadline); !taken.ok()) {
        return taken.failure();
    }
    return lock;
}

// ---- Settling ----------------------------------------------------------------------

Result<std::optional<Journal>> pending_transaction() { return read_journal(); }

Status settle_store(const StoreLock &lock, std::vector<std::string> *done) {
    if (!lock.held()) {
        return success();
    }
    if (lock.mode() != LockMode::kExclusive) {
        return Failure{1, "settling the store needs the exclusive store lock"};
    }
    Result<std::optional<Journal>> pending = read_journal();
    if (!pending.ok()) {
        return pending.failure();
    }
    if (const std::optional<Journal> &journal = pending.value()) {
        if (Status settled = settle_journal(*journal, done); !settled.ok()) {
            return Failure{settled.failure().code, "cannot settle " + describe(*journal) + ": " +
                                                       settled.failure().message};
        }
    }
    return sweep_leftovers();
}

// ---- Leftover files ----------------------------------------------------------------

bool is_temp_name(const std::string &name) {
    const std::size_t prefix = sizeof kTempPrefix - 1;
    if (name.size() != prefix + 6 || name.compare(0, prefix, kTempPrefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < name.size(); ++i) {
        if (!g_ascii_isalnum(name[i])) {
            return false;
        }
    }
    return true;
}

namespace {

std::vector<std::string> tool_leftovers() {
    std::vector<std::string> out;
    for (const std::string &folder : {store_folder(), conf_folder(), mgmt_folder()}) {
        std::unique_ptr<DIR, FnDeleter<closedir>> dir(opendir(folder.c_str()));
        if (!dir) {
            continue;
        }
        while (const struct dirent *entry = readdir(dir.get())) {
            if (is_temp_name(entry->d_name)) {
                out.push_back(folder + "/" + entry->d_name);
            }
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> leftover_files() {
    std::vector<std::string> out = tool_leftovers();
    for (const LibraryTemp &temp : library_temps()) {
        if (!library_temp_in_use(temp)) {
            out.push_back(temp.path);
        }
    }
    return out;
}

bool is_library_temp_name(const std::string &name) {
    for (const char *target : {cert_util_get_cert_conf_full(), cert_util_get_properties_conf_full()}) {
        GChars base(g_path_get_basename(target));
        if (name == std::string(".") + base.get() + ".tmp" ||
            name == std::string(".") + base.get() + ".old") {
            return true;
        }
    }
    return false;
}

// ---- Transactions ------------------------------------------------------------------

Transaction::~Transaction() { abort(); }

Status Transaction::begin(const Journal &journal) {
    if (!lock_.held() || lock_.mode() != LockMode::kExclusive) {
        return Failure{1, "no store lock: is the store there? (certstore init)"};
    }
    if (Status written = write_journal(journal); !written.ok()) {
        return written;
    }
    journal_ = journal;
    test_step("journal written");
    return success();
}

Status Transaction::commit() {
    if (Status removed = remove_journal(); !removed.ok()) {
        return removed;
    }
    journal_.reset();
    test_step("journal removed");
    return success();
}

void Transaction::abort() {
    if (!journal_) {
        return;
    }
    const Journal journal = *journal_;
    journal_.reset();
    if (Status settled = settle_journal(journal, nullptr, false); !settled.ok()) {
        fprintf(stderr,
                "certstore: cannot settle %s now: %s; the next certstore command "
                "settles it\n",
                describe(journal).c_str(), settled.failure().message.c_str());
    }
}

}  // namespace certstore
