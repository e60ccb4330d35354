// SPDX-License-Identifier: MIT
#include "temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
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
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    errno = saved;
}

}  // namespace certutil
