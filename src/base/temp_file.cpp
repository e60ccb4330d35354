// SPDX-License-Identifier: MIT
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace certutil {
namespace {

// Makes files under random names and takes their names away again. unique_name() draws the name,
// and the two unique creators retry with a fresh one while open() reports EEXIST; any other error
// ends the attempt at once. The three creators start with discard(), so a file left from an
// earlier call goes first, and they record the path only after a successful open. discard() relies
// on that record to decide what to unlink.
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kNameCharCount = sizeof kNameChars - 1;
// Tries before create_unique() gives up on names that are taken.
constexpr int kUniqueAttempts = 100;

bool is_name_char(char c) noexcept {
    return c != '\0' && memchr(kNameChars, c, kNameCharCount) != nullptr;
}

}  // namespace

std::string unique_name(const char *prefix, const char *suffix) {
    std::string name = prefix;
    const size_t length = name.size() + kUniqueNameChars;
    // Bytes at or above the last multiple of the alphabet's size are
    // dropped, so that every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kNameCharCount;
    unsigned char random[32];
    // One draw of 32 bytes may leave fewer than 16 usable ones, so the loop draws again until the
    // name is full.
    while (name.size() < length) {
        const ssize_t got = getrandom(random, sizeof random, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return "";
        }
        for (ssize_t i = 0; i < got && name.size() < length; ++i) {
            // 256 % 62 is 8, so kLimit is 248: byte 247 still maps to index 61, the '9', while 248
            // to 255 would favour 'A' to 'H'.
            if (random[i] < kLimit) {
                name.push_back(kNameChars[random[i] % kNameCharCount]);
            }
        }
    }
    return name + suffix;
}

bool is_unique_name(const std::string &name, const char *prefix, const char *suffix) noexcept {
    const size_t head = strlen(prefix);
    const size_t tail = strlen(suffix);
    // The length is compared first, which keeps both compare() positions in range and stops prefix
    // and suffix from overlapping.
    if (name.size() != head + kUniqueNameChars + tail || name.compare(0, head, prefix) != 0 ||
        name.compare(head + kUniqueNameChars, tail, suffix) != 0) {
        return false;
    }
    for (size_t i = head; i < head + kUniqueNameChars; ++i) {
        if (!is_name_char(name[i])) {
            return false;
        }
    }
    return true;
}

bool TempFile::create_unique(const std::string &folder, const char *prefix,
                             const char *suffix) noexcept {
    discard();
    for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
        const std::string name = unique_name(prefix, suffix);
        if (name.empty()) {
            return false;
        }
        const std::string path = folder + "/" + name;
        // O_EXCL makes the test for an existing name and the creation one step.
        fd_.reset(::open(path.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (fd_) {
            path_ = path;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;  // errno: EEXIST
}

bool TempFile::create_unique_at(int dir, const std::string &folder, const char *prefix,
                                const char *suffix) noexcept {
    discard();
    // A duplicate of its own lets discard() unlink in this folder even after the caller has closed
    // dir.
    dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!dir_) {
        return false;
    }
    for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
        std::string name = unique_name(prefix, suffix);
        if (name.empty()) {
            break;
        }
        fd_.reset(::openat(dir_.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (fd_) {
            // Built before name is moved from on the next line.
            path_ = folder + "/" + name;
            name_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // Closing the folder may change errno, which the caller needs from the failed step.
    const int saved = errno;
    dir_.reset();
    errno = saved;
    return false;
}

bool TempFile::create_exclusive(const std::string &path, mode_t mode) noexcept {
    discard();
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                     mode));
    if (!fd_) {
        return false;
    }
    // Set only now: after a failed open, discard() must not remove a file that was there before.
    path_ = path;
    return true;
}

void TempFile::discard() noexcept {
    const int saved = errno;
    fd_.reset();
    // With a folder descriptor the name is removed relative to it, so a renamed folder does no
    // harm; path_ serves the other cases.
    if (dir_) {
        ::unlinkat(dir_.get(), name_.c_str(), 0);
    } else if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
    path_.clear();
    name_.clear();
    dir_.reset();
    errno = saved;
}

}  // namespace certutil
