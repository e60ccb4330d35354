// SPDX-License-Identifier: MIT
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

namespace certutil {

bool TempFile::create_unique(const std::string &folder, const char *prefix) noexcept {
    discard();
    std::string name = folder + "/" + prefix + "XXXXXX";
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_) {
        return false;
    }
    path_ = std::move(name);
    return true;
}

bool TempFile::create_unique_at(int dir, const std::string &folder, const char *prefix) noexcept {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    discard();
    dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!dir_) {
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getentropy(random, sizeof random) != 0) {
            break;
        }
        std::string name = prefix;
        for (unsigned char byte : random) {
            name.push_back(kChars[byte % (sizeof kChars - 1)]);
        }
        fd_.reset(::openat(dir_.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (fd_) {
            path_ = folder + "/" + name;
            name_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int saved = errno;
    dir_.reset();
    errno = saved;
    return false;
}

bool TempFile::create_exclusive(const std::string &path, mode_t mode) noexcept {
    discard();
    fd_.reset(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
    if (!fd_) {
        return false;
    }
    path_ = path;
    return true;
}

void TempFile::discard() noexcept {
    const int saved = errno;
    fd_.reset();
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
