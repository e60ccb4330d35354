// SPDX-License-Identifier: MIT
// A preloaded stand-in for read() that counts, per regular file, the bytes
// a process reads from it (the library's reads, GLib's and the program's
// own alike).  Where CERTUTIL_READ_COUNT names a file, the counts are
// written there when the process exits, one line per file read:
//   BYTES PATH
// (PATH as the kernel names the descriptor's file).  Without the setting
// every call passes straight through.  The tests use it to show that a
// command reads each store file once; the benchmark reports it.
//
// A definition of read() cannot be built fortified: the fortified headers
// define read() inline themselves (clang refuses the second definition).
#undef _FORTIFY_SOURCE
#include "harness/fd_path.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

using certtest::fd_path;

using ReadFn = ssize_t (*)(int, void *, size_t);

ReadFn real_read() {
    static const ReadFn fn = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    return fn;
}

// Bytes read per path; built on first use, so that it exists before any
// read of a constructor that runs earlier than this module's.
std::map<std::string, unsigned long long> &counts() {
    static auto *map = new std::map<std::string, unsigned long long>;
    return *map;
}

void count(int fd, ssize_t bytes) {
    struct stat st {};
    if (bytes <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    counts()[fd_path(fd)] += static_cast<unsigned long long>(bytes);
}

__attribute__((destructor)) void write_counts() {
    const char *out = getenv("CERTUTIL_READ_COUNT");
    if (out == nullptr) {
        return;
    }
    FILE *file = fopen(out, "we");
    if (file == nullptr) {
        return;  // the test then finds no counts and fails
    }
    for (const auto &[path, bytes] : counts()) {
        fprintf(file, "%llu %s\n", bytes, path.c_str());
    }
    fclose(file);
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
    const ssize_t n = real_read()(fd, buffer, size);
    if (getenv("CERTUTIL_READ_COUNT") != nullptr) {
        const int saved = errno;
        count(fd, n);
        errno = saved;
    }
    return n;
}
