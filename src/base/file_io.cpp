// SPDX-License-Identifier: MIT
#include "file_io.h"

#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace certutil {

// A length of 0 returns true without a write() call, so fd goes untested then. After a failure,
// the bytes already written stay in the file.
bool write_all(int fd, const void *data, size_t length) noexcept {
    const char *next = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, next, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;  // no progress: treat as an I/O error
            return false;
        }
        // A short write of 3 out of 10 bytes moves next on by 3 and leaves 7 for the next round.
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/a" the slash is at 0 and substr(0, 0) would be empty, hence the case of its own;
    // "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sync_folder(const std::string &folder) noexcept {
    // O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    return ::fsync(fd.get()) == 0;
}

}  // namespace certutil
