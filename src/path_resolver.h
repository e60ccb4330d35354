// SPDX-License-Identifier: MIT
// Resolving a target path below the certificate root on descriptors, so
// that a link planted on the way cannot lead an operation elsewhere.
#ifndef CERTUTIL_PATH_RESOLVER_H
#define CERTUTIL_PATH_RESOLVER_H

#include "unique_fd.h"

#include <sys/stat.h>

#include <string>

namespace certutil {

enum class Resolve {
    kOk,
    kFailed,   // errno says why, as a system call on the path would
    kRefused,  // a link that may not be followed; reported
};

enum class ResolveMode {
    // What the path names, a root-owned link at its end followed.
    kEntry,
    // The folder that holds the path's last entry; the entry itself is
    // not looked at.  The path has at least one component.
    kParent,
    // The folder that the path names, made where missing on the way (the
    // root included), mode 0755 less the umask.  A last component that
    // exists but is no folder, or no longer leads to one, fails with
    // ENOTDIR.
    kCreate,
};

struct Resolved {
    UniqueFd fd;        // O_PATH descriptor of what was found
    struct stat st {};  // what fd names (never a link)
    std::string name;   // kParent: the name of the last entry in fd
};

// Resolves path, relative to the certificate root, one component at a
// time on descriptors.  A symbolic link is followed only when root owns it
// and no one else could have moved it or given it a second name; a path
// that would lead through any other link is refused, with a message that
// names target: the caller's target path, of which path is the whole or a
// leading part.  Repeated slashes count as one; ".." is the caller's to
// refuse beforehand.
Resolve resolve_below_root(const char *target, const char *path, ResolveMode mode,
                           Resolved *out) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_PATH_RESOLVER_H
