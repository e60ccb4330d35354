// SPDX-License-Identifier: MIT
#include "file_trust.h"

#include <errno.h>
#include <unistd.h>

namespace certutil {

Naming naming_of(int fd, const char *path, Lookup lookup) noexcept {
    struct stat by_fd {};
    struct stat by_path {};
    if (fstat(fd, &by_fd) != 0) {
        return Naming::kUnknown;
    }
    // With lstat() a link at the end of path yields the link's own inode, which differs from that
    // of the file it leads to.
    const int looked = lookup == Lookup::kFollow ? stat(path, &by_path) : lstat(path, &by_path);
    if (looked != 0) {
        return errno == ENOENT ? Naming::kMissing : Naming::kUnknown;
    }
    // Inode numbers are unique only within one file system, so the device must match too. The
    // answer holds for the moment of the two calls; a later rename can change it.
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino ? Naming::kSame
                                                                            : Naming::kOther;
}

Distrust distrust_of(const struct stat &st, const FileTrust &rule) noexcept {
    if ((st.st_mode & S_IFMT) != rule.type) {
        return Distrust::kType;
    }
    const bool owner_trusted = st.st_uid == geteuid() || (rule.root_may_own && st.st_uid == 0) ||
                               (rule.also_owner && st.st_uid == *rule.also_owner);
    if (!owner_trusted) {
        return Distrust::kOwner;
    }
    // The mask keeps the set-ID and sticky bits, so an exact mode of 0600 refuses 04600.
    const mode_t permissions = st.st_mode & 07777;
    if ((permissions & rule.forbidden) != 0 ||
        (rule.exact_mode && permissions != *rule.exact_mode)) {
        return Distrust::kMode;
    }
    return Distrust::kTrusted;
}

// With forbidden at 0, exact_mode alone judges the permissions: without a mode even 0666 passes. A
// file of root's gives kOwner unless the program runs as root.
FileTrust own_file(std::optional<mode_t> mode) noexcept {
    FileTrust rule;
    rule.root_may_own = false;
    rule.forbidden = 0;
    rule.exact_mode = mode;
    return rule;
}

}  // namespace certutil
