// SPDX-License-Identifier: MIT
// Identity and trust of the files that the library and the tool open by
// name: whether an open descriptor still names the file at a path, and
// whether a file is one that root (or the running user) may trust.
#ifndef CERTUTIL_FILE_TRUST_H
#define CERTUTIL_FILE_TRUST_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace certutil {

// How a path is looked at: through a symbolic link at its end, or not (a
// link then names itself, never the file it leads to).
enum class Lookup { kFollow, kNoFollow };

enum class Naming {
    kSame,     // the descriptor's file is the one at the path
    kOther,    // the path names another file
    kMissing,  // the path names nothing (ENOENT)
    kUnknown,  // fstat() or the path's stat failed otherwise: errno says why
};

// Whether the open file fd is the file that path names now.
Naming naming_of(int fd, const char *path, Lookup lookup) noexcept;

// Whether fd still names the file at path itself (a link at path does not).
inline bool still_names(int fd, const std::string &path) noexcept {
    return naming_of(fd, path.c_str(), Lookup::kNoFollow) == Naming::kSame;
}

// What a file must be for the running program to act on it, checked on its
// stat (best from fstat() of a descriptor opened without following links).
// The default is the rule for a file that root may trust: a regular file,
// owned by root or the running user, that neither group nor others may
// write.  A helper or script that root is to run takes the default too.
struct FileTrust {
    mode_t type = S_IFREG;  // the file type (S_IFMT bits) required
    bool root_may_own = true;
    // One more owner that is trusted (the owner of the file it guards,
    // say); the running user (geteuid()) always is.
    std::optional<uid_t> also_owner;
    // Permission bits that must all be clear.
    mode_t forbidden = S_IWGRP | S_IWOTH;
    // Where set, the permission bits (07777) must be exactly these.
    std::optional<mode_t> exact_mode;
};

// The first rule that st breaks, in this order, or kTrusted.
enum class Distrust {
    kTrusted,
    kType,   // not of the type required
    kOwner,  // owned by another user
    kMode,   // a forbidden bit set, or not the exact mode
};

Distrust distrust_of(const struct stat &st, const FileTrust &rule) noexcept;

// A file of the running user's own making: its own, a regular file, of
// exactly mode (or, without one, of any mode).
FileTrust own_file(std::optional<mode_t> mode) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_FILE_TRUST_H
