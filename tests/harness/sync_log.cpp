// SPDX-License-Identifier: MIT
// A preloaded stand-in for the calls that make a file durable or change a
// folder: fsync(), rename(), renameat2(), link() and unlink().  Each call is
// passed on and then appended, one line each, to the file that
// CERTSTORE_SYNC_LOG names:
//   fsync PATH            (the path of the synced descriptor)
//   rename FROM TO        (rename and renameat2 alike)
//   link FROM TO
//   unlink PATH
// A test replays the lines to tell the order of durable steps.
//
// Where CERTSTORE_KILL_AT_CALL=N is set, the process kills itself with
// SIGKILL instead of making its N-th such call (1 = the first): a kill in
// the middle of any write, the library's included.
//
// Where CERTSTORE_FAIL_AT_CALL=N is set, the N-th call of fsync(),
// rename(), renameat2() or link() (counted among these alone) fails with
// EIO without being made: a full or failing disk at that step.
//
// Where CERTSTORE_SYNC_STATES names a folder, each successful fsync() also
// records there what it made durable, for a power-loss model: the synced
// contents of a regular file (copied to the folder as a file named by the
// sync's number) or the synced entries of a folder (regular files only).
// The folder's file "events" gets, per sync:
//   file INODE NUMBER
//   dir PATH, then one line "entry INODE NAME" per file, then "end"
#include "harness/fd_path.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using certtest::fd_path;

template <typename Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void append(const char *path, const std::string &text, int flags = O_APPEND) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0) {
            // Nothing to be done: the test then misses a line and fails.
        }
        close(fd);
    }
}

void log_line(const std::string &line) {
    const char *path = getenv("CERTSTORE_SYNC_LOG");
    if (path != nullptr) {
        const int saved = errno;
        append(path, line + "\n");
        errno = saved;
    }
}

std::string read_whole(int fd) {
    std::string data;
    char buffer[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

std::string at_path(int dirfd, const char *path) {
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        return path;
    }
    return fd_path(dirfd) + "/" + path;
}

// Records what the sync of fd made durable (see the top).
void record_state(int fd) {
    const char *folder = getenv("CERTSTORE_SYNC_STATES");
    struct stat st {};
    if (folder == nullptr || fstat(fd, &st) != 0) {
        return;
    }
    static long syncs = 0;
    const std::string number = std::to_string(++syncs);
    const std::string events = std::string(folder) + "/events";
    if (S_ISREG(st.st_mode)) {
        // The descriptor may be open for writing only: read through a new one.
        const int reader =
            open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        append((std::string(folder) + "/" + number).c_str(), reader >= 0 ? read_whole(reader) : "",
               O_TRUNC);
        if (reader >= 0) {
            close(reader);
        }
        append(events.c_str(), "file " + std::to_string(st.st_ino) + " " + number + "\n");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        return;
    }
    const std::string path = fd_path(fd);
    std::string text = "dir " + path + "\n";
    if (DIR *dir = opendir(path.c_str())) {
        while (const struct dirent *entry = readdir(dir)) {
            struct stat file {};
            if (fstatat(dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(file.st_mode)) {
                text += "entry " + std::to_string(file.st_ino) + " " + entry->d_name + "\n";
            }
        }
        closedir(dir);
    }
    append(events.c_str(), text + "end\n");
}

// Kills the process before its N-th interposed call (see the top).
void maybe_kill() {
    static long calls = 0;
    const char *at = getenv("CERTSTORE_KILL_AT_CALL");
    if (at != nullptr && strtol(at, nullptr, 10) == ++calls) {
        raise(SIGKILL);
    }
}

// Whether this call is the one that CERTSTORE_FAIL_AT_CALL names; errno is
// then EIO.
bool maybe_fail() {
    static long calls = 0;
    const char *at = getenv("CERTSTORE_FAIL_AT_CALL");
    if (at != nullptr && strtol(at, nullptr, 10) == ++calls) {
        errno = EIO;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int fsync(int fd) {
    maybe_kill();
    if (maybe_fail()) {
        return -1;
    }
    const int rc = real<int (*)(int)>("fsync")(fd);
    if (rc == 0) {
        const int saved = errno;
        log_line("fsync " + fd_path(fd));
        record_state(fd);
        errno = saved;
    }
    return rc;
}

extern "C" int rename(const char *from, const char *to) {
    maybe_kill();
    if (maybe_fail()) {
        return -1;
    }
    const int rc = real<int (*)(const char *, const char *)>("rename")(from, to);
    if (rc == 0) {
        log_line(std::string("rename ") + from + " " + to);
    }
    return rc;
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned int flags) {
    maybe_kill();
    if (maybe_fail()) {
        return -1;
    }
    using Fn = int (*)(int, const char *, int, const char *, unsigned int);
    const int rc = real<Fn>("renameat2")(from_dir, from, to_dir, to, flags);
    if (rc == 0) {
        log_line("rename " + at_path(from_dir, from) + " " + at_path(to_dir, to));
    }
    return rc;
}

extern "C" int link(const char *from, const char *to) {
    maybe_kill();
    if (maybe_fail()) {
        return -1;
    }
    const int rc = real<int (*)(const char *, const char *)>("link")(from, to);
    if (rc == 0) {
        log_line(std::string("link ") + from + " " + to);
    }
    return rc;
}

extern "C" int unlink(const char *path) {
    maybe_kill();
    const int rc = real<int (*)(const char *)>("unlink")(path);
    if (rc == 0) {
        log_line(std::string("unlink ") + path);
    }
    return rc;
}
