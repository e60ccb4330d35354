// SPDX-License-Identifier: MIT
// The path of a descriptor's file as the kernel names it, for the preloaded
// stand-ins that log or count what a program does with its files.
#ifndef CERTUTIL_TEST_FD_PATH_H
#define CERTUTIL_TEST_FD_PATH_H

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace certtest {

// "?" when /proc does not tell.
inline std::string fd_path(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

}  // namespace certtest

#endif  // CERTUTIL_TEST_FD_PATH_H
