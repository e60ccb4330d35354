// SPDX-License-Identifier: MIT
// The system-call stand-ins (see interpose.h).
#include "harness/interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace certtest {

std::atomic<int> g_pauses{0};
std::atomic<int> g_pause_ms{0};
std::function<void(int)> g_on_pause;

std::atomic<bool> g_fail_fsync{false};
std::atomic<FsyncFault> g_fsync_fault{nullptr};
std::atomic<int> g_folder_sync_delay_ms{0};
std::atomic<int> g_file_sync_delay_ms{0};

std::atomic<bool> g_instant_nanosleep{false};
std::atomic<long long> g_nanosleep_asked_ns{0};

std::atomic<CallFault> g_call_fault{nullptr};
std::atomic<WriteLimit> g_write_limit{nullptr};

namespace {

// Splits ms into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. When a signal
// interrupts the wait, the time left is written back into ts, so the loop sleeps only the
// remainder.
void pause_ms(int ms) {
    if (ms > 0) {
        struct timespec ts {
            ms / 1000, (ms % 1000) * 1000L * 1000L
        };
        // Not through nanosleep(), which a test may stand in for itself.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
}

// The errno for a failing call, or 0.
int call_fault(const char *call) {
    // Read once into a local, so that the null test and the call see the same pointer even if
    // another thread disarms the fault in between.
    const CallFault fault = g_call_fault;
    return fault != nullptr ? fault(call) : 0;
}

template <typename Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The C library's names of the calls that the stand-ins below define.  A
// 32-bit build with 64-bit file offsets (as this project builds) declares
// them under the names of their 64-bit variants, so the stand-ins take
// those names, and the calls they pass on to must be those variants too.
#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
#if defined(__USE_TIME_BITS64)
#error "stand-ins for 64-bit time_t stat calls are not written"
#endif
constexpr const char kOpen[] = "open64";
constexpr const char kStat[] = "stat64";
constexpr const char kFstat[] = "fstat64";
#else
constexpr const char kOpen[] = "open";
constexpr const char kStat[] = "stat";
constexpr const char kFstat[] = "fstat";
#endif

}  // namespace
}  // namespace certtest

using certtest::call_fault;
using certtest::kFstat;
using certtest::kOpen;
using certtest::kStat;
using certtest::next;

// Fails the call with the armed fault's errno, if any.
#define CERTTEST_FAULT_POINT(call, failure)       \
    do {                                          \
        if (const int error = call_fault(call)) { \
            errno = error;                        \
            return failure;                       \
        }                                         \
    } while (0)

extern "C" unsigned int sleep(unsigned int) {
    // Kept in a local, so that g_on_pause gets this pause's own number even when threads pause
    // together. The first pause is number 1 if the counter starts at 0.
    const int pause = ++certtest::g_pauses;
    certtest::pause_ms(certtest::g_pause_ms);
    if (certtest::g_on_pause) {
        certtest::g_on_pause(pause);
    }
    // Zero tells the caller that no seconds were left unslept.
    return 0;
}

extern "C" int fsync(int fd) {
    // Tested first: while it is set, g_fsync_fault is not asked and no delay is applied.
    if (certtest::g_fail_fsync) {
        errno = EIO;
        return -1;
    }
    if (const certtest::FsyncFault fault = certtest::g_fsync_fault) {
        if (const int error = fault(fd)) {
            errno = error;
            return -1;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        certtest::pause_ms(S_ISDIR(st.st_mode)   ? certtest::g_folder_sync_delay_ms.load()
                           : S_ISREG(st.st_mode) ? certtest::g_file_sync_delay_ms.load()
                                                 : 0);
    }
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (certtest::g_instant_nanosleep) {
        // A request of 2 s and 500000000 ns adds 2500000000. The sum builds up over calls, so a
        // test that wants the length of one wait has to reset it first.
        certtest::g_nanosleep_asked_ns +=
            static_cast<long long>(request->tv_sec) * 1000000000LL + request->tv_nsec;
        return 0;
    }
    static const auto real = next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return real(request, remaining);
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument is present only when the flags can create a file, and va_arg must not read
    // it otherwise. O_TMPFILE includes the O_DIRECTORY bit, so it is compared whole; a plain bit
    // test would also match an ordinary open of a folder.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    CERTTEST_FAULT_POINT("open", -1);
    static const auto real = next<int (*)(const char *, int, ...)>(kOpen);
    // Passing mode each time is harmless, since open ignores it unless the flags create a file.
    return real(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    CERTTEST_FAULT_POINT("write", -1);
    if (const certtest::WriteLimit limit = certtest::g_write_limit) {
        // The limit can only shorten the write: for 100 bytes, an answer of 10 writes 10, and an
        // answer of 500 still writes 100 and does not read past the buffer.
        count = std::min(count, limit(count));
    }
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, count);
}

extern "C" int fchmod(int fd, mode_t mode) {
    CERTTEST_FAULT_POINT("fchmod", -1);
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    CERTTEST_FAULT_POINT("fchown", -1);
    static const auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
    return real(fd, owner, group);
}

extern "C" int link(const char *from, const char *to) {
    CERTTEST_FAULT_POINT("link", -1);
    static const auto real = next<int (*)(const char *, const char *)>("link");
    return real(from, to);
}

extern "C" int rename(const char *from, const char *to) {
    CERTTEST_FAULT_POINT("rename", -1);
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned int flags) {
    CERTTEST_FAULT_POINT("renameat2", -1);
    static const auto real =
        next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int stat(const char *path, struct stat *buf) {
    CERTTEST_FAULT_POINT("stat", -1);
    // The name must match the layout of struct stat this file was compiled with, hence kStat and
    // not a fixed "stat".
    static const auto real = next<int (*)(const char *, struct stat *)>(kStat);
    return real(path, buf);
}

extern "C" int fstat(int fd, struct stat *buf) {
    CERTTEST_FAULT_POINT("fstat", -1);
    static const auto real = next<int (*)(int, struct stat *)>(kFstat);
    return real(fd, buf);
}
