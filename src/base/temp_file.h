// SPDX-License-Identifier: MIT
// A temporary file: a name in a folder, and while it is being written its
// descriptor.  The name is removed when the object goes, on every path,
// unless it was handed on with forget() (renamed over its target, or
// removed already).  errno survives the clean-up.
#ifndef CERTUTIL_TEMP_FILE_H
#define CERTUTIL_TEMP_FILE_H

#include "unique_fd.h"

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace certutil {

// The names that create_unique() makes: a prefix, kUniqueNameChars
// characters of [A-Za-z0-9] drawn from getrandom(), and a suffix.
inline constexpr size_t kUniqueNameChars = 16;
// A new name of that form; "" with errno set where no random bytes can be
// had.
std::string unique_name(const char *prefix, const char *suffix);
// Whether name (no folder) has that form.
bool is_unique_name(const std::string &name, const char *prefix, const char *suffix) noexcept;

class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { discard(); }

    // Creates a new file folder/NAME, NAME a unique_name() of prefix and
    // suffix, mode 0600, never through a link.  False with errno set.
    bool create_unique(const std::string &folder, const char *prefix, const char *suffix) noexcept;
    // The same in the folder that dir (a descriptor) names, whatever name
    // that folder has meanwhile; folder names it in path().  The name is
    // then removed in that folder.
    bool create_unique_at(int dir, const std::string &folder, const char *prefix,
                          const char *suffix) noexcept;
    // Creates the file at path, which must not exist, never following a
    // link, with mode (less the umask).  False with errno set.
    bool create_exclusive(const std::string &path, mode_t mode) noexcept;
    // Takes charge of a name that exists already (no descriptor).
    void adopt(const std::string &path) { path_ = path; }

    int fd() const noexcept { return fd_.get(); }
    const std::string &path() const noexcept { return path_; }
    bool named() const noexcept { return !path_.empty(); }
    // Closes the descriptor: close()'s result.
    int close() noexcept { return fd_.close(); }
    // The name in the folder of create_unique_at() (else "").
    const std::string &name() const noexcept { return name_; }
    // The name is no longer this object's to remove.
    void forget() noexcept {
        path_.clear();
        name_.clear();
        dir_.reset();
    }
    // Closes the descriptor and removes the name now.
    void discard() noexcept;

private:
    UniqueFd fd_;
    std::string path_;
    UniqueFd dir_;  // create_unique_at(): the folder, name_ the name in it
    std::string name_;
};

}  // namespace certutil

#endif  // CERTUTIL_TEMP_FILE_H
