// SPDX-License-Identifier: MIT
// A preloaded stand-in for the calls that make a file durable or change a
// folder: fsync(), rename(), renameat2(), link() and unlink().  Each call is
// passed on and then appended, one line each, to the file that
// CERTSTORE_SYNC_LOG names:
//   fsync PATH            (the path of the synced descriptor)
//   rename FROM TO        (rename and renameat2 alike)
//   link FROM TO
//   unlink PATH
// A test replays the lines to tell what a power loss at any moment keeps.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

template <typename Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void log_line(const std::string &line) {
    const char *path = getenv("CERTSTORE_SYNC_LOG");
    if (path == nullptr) {
        return;
    }
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) {
            // Nothing to be done: the test then misses a line and fails.
        }
        close(fd);
    }
    errno = saved;
}

std::string fd_path(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

std::string at_path(int dirfd, const char *path) {
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        return path;
    }
    return fd_path(dirfd) + "/" + path;
}

}  // namespace

extern "C" int fsync(int fd) {
    const int rc = real<int (*)(int)>("fsync")(fd);
    if (rc == 0) {
        log_line("fsync " + fd_path(fd));
    }
    return rc;
}

extern "C" int rename(const char *from, const char *to) {
    const int rc = real<int (*)(const char *, const char *)>("rename")(from, to);
    if (rc == 0) {
        log_line(std::string("rename ") + from + " " + to);
    }
    return rc;
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned int flags) {
    using Fn = int (*)(int, const char *, int, const char *, unsigned int);
    const int rc = real<Fn>("renameat2")(from_dir, from, to_dir, to, flags);
    if (rc == 0) {
        log_line("rename " + at_path(from_dir, from) + " " + at_path(to_dir, to));
    }
    return rc;
}

extern "C" int link(const char *from, const char *to) {
    const int rc = real<int (*)(const char *, const char *)>("link")(from, to);
    if (rc == 0) {
        log_line(std::string("link ") + from + " " + to);
    }
    return rc;
}

extern "C" int unlink(const char *path) {
    const int rc = real<int (*)(const char *)>("unlink")(path);
    if (rc == 0) {
        log_line(std::string("unlink ") + path);
    }
    return rc;
}
