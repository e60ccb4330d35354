// SPDX-License-Identifier: MIT
// The sleep() and fsync() stand-ins (see interpose.h).
#include "harness/interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

namespace certtest {

std::atomic<int> g_pauses{0};
std::atomic<int> g_pause_ms{0};
std::function<void(int)> g_on_pause;

std::atomic<bool> g_fail_fsync{false};
std::atomic<FsyncFault> g_fsync_fault{nullptr};
std::atomic<int> g_folder_sync_delay_ms{0};
std::atomic<int> g_file_sync_delay_ms{0};

namespace {

void pause_ms(int ms) {
    if (ms > 0) {
        struct timespec ts {ms / 1000, (ms % 1000) * 1000L * 1000L};
        // Not through nanosleep(), which a test may stand in for itself.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
}

}  // namespace
}  // namespace certtest

extern "C" unsigned int sleep(unsigned int) {
    const int pause = ++certtest::g_pauses;
    certtest::pause_ms(certtest::g_pause_ms);
    if (certtest::g_on_pause) {
        certtest::g_on_pause(pause);
    }
    return 0;
}

extern "C" int fsync(int fd) {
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
