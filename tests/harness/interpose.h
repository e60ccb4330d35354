// SPDX-License-Identifier: MIT
// Stand-ins for C library calls that the library makes through the PLT.
// Include this header in exactly one source file of a test executable: the
// definitions below then replace the C library's for the whole process.
#ifndef CERTUTIL_TEST_INTERPOSE_H
#define CERTUTIL_TEST_INTERPOSE_H

#include <dlfcn.h>
#include <errno.h>

#include <atomic>

namespace certtest {

// Pauses of the service lock so far: sleep() only counts here.
inline std::atomic<int> g_pauses{0};
// When set, every fsync() fails with EIO, so every synced write fails.
inline std::atomic<bool> g_fail_fsync{false};

}  // namespace certtest

extern "C" unsigned int sleep(unsigned int) {
    ++certtest::g_pauses;
    return 0;
}

extern "C" int fsync(int fd) {
    if (certtest::g_fail_fsync) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

#endif  // CERTUTIL_TEST_INTERPOSE_H
