// SPDX-License-Identifier: MIT
// A file descriptor owned by one object and closed when it goes.
// Header-only: shared by the library and its platform layer.
#ifndef CERTUTIL_UNIQUE_FD_H
#define CERTUTIL_UNIQUE_FD_H

#include <unistd.h>

namespace certutil {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes the descriptor now; close()'s result, for a caller to whom a
    // failed close matters (0 when nothing was open).
    int close() noexcept {
        const int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace certutil

#endif  // CERTUTIL_UNIQUE_FD_H
