// SPDX-License-Identifier: MIT
// Target directories below the certificate root: creating one with its
// owner, testing that one exists, reading its owner, and removing it with
// the parents it leaves empty.  Every path is resolved by the path
// resolver, and the operations act on the descriptors it finds.
#include "internal.h"
#include "path_resolver.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace certutil;

namespace {

// The text of an error number, as the messages of this file give it.
using ErrorText = SystemErrorText<256>;

// True when path names something below the certificate root: relative, and
// without a ".." component that would climb out of it.
bool stays_below_root(const char *path) noexcept {
    if (path[0] == '/') {
        return false;
    }
    const char *component = path;
    for (;;) {
        const char *slash = strchr(component, '/');
        const size_t length =
            slash != nullptr ? static_cast<size_t>(slash - component) : strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return false;
        }
        if (slash == nullptr) {
            return true;
        }
        component = slash + 1;
    }
}

// The full path of a target directory, or null (reported) when path would
// lead outside the certificate root.
GCharPtr target_full_path(const char *path) noexcept {
    const char *root = cert_util_get_cert_root_path();
    if (!stays_below_root(path)) {
        log_and_record(CERT_UTIL_ERROR,
                       "Refusing target path '%s': it must be relative to "
                       "'%s' and hold no '..' component",
                       path, root);
        return nullptr;
    }
    return GCharPtr(g_strconcat(root, path, nullptr));
}

// How many parents the removal of a target walks up at most.
constexpr int kParentLevels = 3;

// The start of every operation on a target: the full path, for messages,
// and what path resolves to.
struct Target {
    GCharPtr full;
    Resolved found;
    Resolve walk = Resolve::kFailed;
};

// False (reported) when path would lead outside the certificate root.
bool resolve_target(const char *path, ResolveMode mode, Target *target) noexcept {
    target->full = target_full_path(path);
    if (!target->full) {
        return false;
    }
    target->walk = resolve_below_root(path, path, mode, &target->found);
    return true;
}

enum class Removal {
    kRemoved,
    kFailed,   // errno as rmdir gives it
    kRefused,  // reported
    kLink,     // a symbolic link, which rmdir does not remove (ENOTDIR)
};

// After rmdir of name in dir failed: whether name is a symbolic link.
// errno is kept.
bool is_link(int dir, const char *name) noexcept {
    const int errnum = errno;
    struct stat st {};
    const bool link = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = errnum;
    return link;
}

// rmdir of full, the full path of the target or of one of its parents.
// Below the root it is resolved as a part of target (its last component
// itself is never followed); the root and the folders above it are the
// library's own fixed paths.
Removal remove_folder(const char *target, const char *full) noexcept {
    const size_t root_length = strlen(cert_util_get_cert_root_path());
    const char *below = strlen(full) > root_length ? full + root_length : "";
    if (below[strspn(below, "/")] == '\0') {
        if (rmdir(full) == 0) {
            return Removal::kRemoved;
        }
        return errno == ENOTDIR && is_link(AT_FDCWD, full) ? Removal::kLink : Removal::kFailed;
    }
    Resolved parent;
    switch (resolve_below_root(target, below, ResolveMode::kParent, &parent)) {
    case Resolve::kOk:
        break;
    case Resolve::kFailed:
        return Removal::kFailed;
    case Resolve::kRefused:
        return Removal::kRefused;
    }
    const int dir = parent.fd.get();
    const char *name = parent.name.c_str();
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0) {
        return Removal::kRemoved;
    }
    return errno == ENOTDIR && is_link(dir, name) ? Removal::kLink : Removal::kFailed;
}

}  // namespace

CU_API int cert_util_add_target_dir(const char *path, uid_t owner, gid_t group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    Target target;
    if (!resolve_target(path, ResolveMode::kCreate, &target) || target.walk == Resolve::kRefused) {
        return 1;
    }
    if (target.walk == Resolve::kFailed) {
        log_and_record(CERT_UTIL_ERROR, "%s when mkdir '%s'", ErrorText(errno).text,
                       target.full.get());
        return 1;
    }
    // Only the target changes hands; new parents keep the caller's owner.
    if (fchownat(target.found.fd.get(), "", owner, group, AT_EMPTY_PATH) != 0) {
        log_and_record(CERT_UTIL_ERROR, "%s when chown %d:%d %s", ErrorText(errno).text,
                       static_cast<int>(owner), static_cast<int>(group), target.full.get());
        return 1;
    }
    return 0;
}

CU_API int cert_util_target_dir_exists(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 0);
    Target target;
    return resolve_target(path, ResolveMode::kEntry, &target) && target.walk == Resolve::kOk &&
                   S_ISDIR(target.found.st.st_mode)
               ? 1
               : 0;
}

CU_API int cert_util_target_dir_get_owner(const char *path, uid_t *user, gid_t *group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(user != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(group != NULL, 1);
    Target target;
    if (!resolve_target(path, ResolveMode::kEntry, &target) || target.walk == Resolve::kRefused) {
        return 1;
    }
    // A final slash asks for a folder, as it does of stat().
    if (target.walk == Resolve::kOk && g_str_has_suffix(path, "/") &&
        !S_ISDIR(target.found.st.st_mode)) {
        errno = ENOTDIR;
        target.walk = Resolve::kFailed;
    }
    if (target.walk == Resolve::kFailed) {
        log_and_record(CERT_UTIL_ERROR, "Failed to get file stats on '%s': %s\n", target.full.get(),
                       ErrorText(errno).text);
        return 1;
    }
    *user = target.found.st.st_uid;
    *group = target.found.st.st_gid;
    return 0;
}

CU_API int cert_util_rm_target_dir(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    // A target that does not exist is no failure; its parents are still
    // tidied up.
    const Removal removal = remove_folder(path, full.get());
    if (removal == Removal::kRefused) {
        return 1;
    }
    if ((removal == Removal::kFailed && errno != ENOENT) || removal == Removal::kLink) {
        log_and_record(CERT_UTIL_ERROR, "%s when rmdir '%s'", ErrorText(errno).text, full.get());
        return 1;
    }
    // Remove the parents that are left empty, stopping at the first one that
    // still holds something, and at a symbolic link: that is no parent
    // folder but a way to one, and the folder it leads to is not the
    // target's to remove.  The full path begins with three slashes, so each
    // cut finds one.
    for (int level = 0; level < kParentLevels; ++level) {
        *strrchr(full.get(), '/') = '\0';
        switch (remove_folder(path, full.get())) {
        case Removal::kRemoved:
            continue;
        case Removal::kLink:
            return 0;
        case Removal::kRefused:
            return 1;
        case Removal::kFailed:
            break;
        }
        if (errno == ENOTEMPTY) {
            return 0;
        }
        log_and_record(CERT_UTIL_ERROR, "'%s' when rmdir '%s'", ErrorText(errno).text, full.get());
        return 1;
    }
    return 0;
}
