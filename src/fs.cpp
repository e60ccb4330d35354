// SPDX-License-Identifier: MIT
// Filesystem helpers: owner, group and mode of a file; target directories under the certificate root.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <string>
#include <vector>

using namespace certutil;

namespace {

// ---- Ownership and mode ----------------------------------------------------

// Each name lookup gets a buffer of this size; an entry that does not fit
// fails the lookup (ERANGE), with no retry.
constexpr size_t kLookupBufferSize = 1024;

// The text of an error number, from the XSI strerror_r into 256 bytes.
using ErrorText = SystemErrorText<256>;

void report_ownership_failure(const char *reason) noexcept {
    log_and_record(CERT_UTIL_ERROR, "Failed to set file ownership: %s",
                   reason);
}

// A lookup that found nothing: rc is the lookup's error number, 0 when the
// name simply has no entry (errno then says nothing useful).
void report_lookup_failure(const char *kind, const char *name,
                           int rc) noexcept {
    if (rc != 0) {
        report_ownership_failure(ErrorText(rc).text);
        return;
    }
    GCharPtr reason(g_strdup_printf("no such %s '%s'", kind, name));
    report_ownership_failure(reason.get());
}

GCharPtr new_lookup_buffer() noexcept {
    return GCharPtr(static_cast<gchar *>(g_malloc(kLookupBufferSize)));
}

// Gives the file behind the stream the owner usr and the group grp.
int set_file_owner(FILE *file, const char *usr, const char *grp) noexcept {
    GCharPtr user_buffer = new_lookup_buffer();
    struct passwd user_entry {};
    struct passwd *user = nullptr;
    int rc = getpwnam_r(usr, &user_entry, user_buffer.get(), kLookupBufferSize,
                        &user);
    if (user == nullptr) {
        report_lookup_failure("user", usr, rc);
        return 1;
    }

    GCharPtr group_buffer = new_lookup_buffer();
    struct group group_entry {};
    struct group *group = nullptr;
    rc = getgrnam_r(grp, &group_entry, group_buffer.get(), kLookupBufferSize,
                    &group);
    if (group == nullptr) {
        report_lookup_failure("group", grp, rc);
        return 1;
    }

    if (fchown(fileno(file), user->pw_uid, group->gr_gid) < 0) {
        report_ownership_failure(ErrorText(errno).text);
        return 1;
    }
    return 0;
}

// ---- Target directories ----------------------------------------------------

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
            slash != nullptr ? static_cast<size_t>(slash - component)
                             : strlen(component);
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

// ---- Resolving a target path on descriptors ----------------------------------
//
// Every target path is resolved below the root one component at a time, on
// descriptors: each entry is opened with O_PATH | O_NOFOLLOW and looked at
// through its own descriptor, and the operation then acts on the descriptor
// of the folder it found (mkdirat, fchownat, unlinkat), never on the path
// string again.  A symbolic link is followed only when root owns it: the
// links that a device image makes (a store folder on a writable partition)
// keep working, while a link that the owner of a target folder planted in
// it is refused.  So is a root-owned link with a second name in a folder
// that others than root may write: where fs.protected_hardlinks is 0 (the
// kernel's default) anyone can give any link of root's on the same file
// system a name in a folder of their own, and that name would lead
// wherever root's link leads.  (Images that share files by hard links keep
// their links in root's own folders.)  And so is a root-owned link whose
// target climbs with "..", in a folder that others than root may write:
// renaming a link needs no right to the link itself, so whoever may write
// that folder can move root's link to another folder of theirs, from where
// the same ".." climbs somewhere else, out of the root even.
//
// The target of a root-owned link is resolved by the same rules, so it
// cannot lead on through another user's link: a relative target from the
// folder that holds the link, an absolute one from the process's "/".  An
// absolute target therefore names the same place it names for the kernel,
// but every link on the way there must be root's as well.  ".." may appear
// in the target of a root-owned link in root's own folder (root wrote it
// and put it there), never in a caller's path.
//
// Where the kernel has openat2, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// resolves a path without links in one call; a path with links, an older
// kernel (ENOSYS) or any other refusal takes the walk, which gives the same
// answer and the precise errno.

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinkHops = 40;

enum class Walk {
    kOk,
    kFailed,   // errno says why
    kRefused,  // a link that root does not own; reported
};

// One resolution of a caller's target path.
struct Resolution {
    const char *target;  // the caller's path, for the refusal message
    int hops = 0;        // links followed so far
};

// The components of a path, empty ones (repeated slashes) left out.
std::vector<std::string> components_of(const char *path) {
    std::vector<std::string> out;
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - p)
                                               : strlen(p);
        if (length > 0) {
            out.emplace_back(p, length);
        }
        p += length;
        if (*p == '/') {
            ++p;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string> &parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

// openat2 confined to dir and refusing every link; ENOSYS where the kernel
// or the headers of the build lack it.
int open_beneath_without_links(int dir, const char *path, int flags) noexcept {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    struct open_how how {};
    how.flags = static_cast<__u64>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
    (void)dir;
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Reports a link that a target path may not lead through; why says what
// the link is ("which ..." or "whose ...").
void report_refused_link(const Resolution &r, const std::string &link,
                         const char *why) noexcept {
    log_and_record(CERT_UTIL_ERROR,
                   "Refusing target path '%s': it leads through the symbolic "
                   "link '%s', %s",
                   r.target, link.c_str(), why);
}

// True when no one but root can add an entry to the folder dir.
bool only_root_writes(int dir) noexcept {
    struct stat st {};
    return fstat(dir, &st) == 0 && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when a link's target has a ".." component.
bool climbs(const std::vector<std::string> &parts) noexcept {
    for (const std::string &part : parts) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

Walk open_entry(Resolution &r, int dir, const std::string &name,
                std::string *shown, UniqueFd *out, struct stat *st);

// Opens the folder that the first count components of parts lead to from
// dir.  *shown names dir in messages, and then what was opened.  With
// create, missing folders are made on the way (mode 0755 less the umask);
// a last component that exists but is no folder, or no longer leads to
// one, then fails with ENOTDIR.
Walk open_folder(Resolution &r, int dir, std::string *shown,
                 const std::vector<std::string> &parts, size_t count,
                 UniqueFd *out, bool create = false) {
    UniqueFd current(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return Walk::kFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        *shown += "/" + parts[i];
        const bool existed =
            create && mkdirat(current.get(), parts[i].c_str(), 0755) != 0;
        if (existed && errno != EEXIST) {
            return Walk::kFailed;
        }
        UniqueFd next;
        struct stat st {};
        const Walk walk = open_entry(r, current.get(), parts[i], shown, &next, &st);
        if (walk == Walk::kFailed && existed && i + 1 == count) {
            errno = ENOTDIR;
        }
        if (walk != Walk::kOk) {
            return walk;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return Walk::kFailed;
        }
        current = std::move(next);
    }
    *out = std::move(current);
    return Walk::kOk;
}

// Opens the entry name of the folder dir (O_PATH), following a root-owned
// link to what it names; *st describes what was opened, never a link.
// *shown names the entry in messages; after a link, what the link names.
Walk open_entry(Resolution &r, int dir, const std::string &name,
                std::string *shown, UniqueFd *out, struct stat *st) {
    UniqueFd entry(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || fstat(entry.get(), st) != 0) {
        return Walk::kFailed;
    }
    if (!S_ISLNK(st->st_mode)) {
        *out = std::move(entry);
        return Walk::kOk;
    }
    // Owner and target are read from the same descriptor, so the link
    // cannot be swapped for another one in between.
    if (st->st_uid != 0) {
        GCharPtr why(g_strdup_printf("which is owned by uid %lu and not by root",
                                     static_cast<unsigned long>(st->st_uid)));
        report_refused_link(r, *shown, why.get());
        return Walk::kRefused;
    }
    if (st->st_nlink > 1 && !only_root_writes(dir)) {
        GCharPtr why(g_strdup_printf("which is owned by root but has %lu names",
                                     static_cast<unsigned long>(st->st_nlink)));
        report_refused_link(r, *shown, why.get());
        return Walk::kRefused;
    }
    if (++r.hops > kMaxLinkHops) {
        errno = ELOOP;
        return Walk::kFailed;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(entry.get(), "", target, sizeof target);
    if (length < 0) {
        return Walk::kFailed;
    }
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return Walk::kFailed;
    }
    target[length] = '\0';
    const std::vector<std::string> parts = components_of(target);
    if (climbs(parts) && !only_root_writes(dir)) {
        report_refused_link(r, *shown,
                            "whose target climbs with '..' out of a folder "
                            "that others can write");
        return Walk::kRefused;
    }
    const bool absolute = target[0] == '/';
    UniqueFd start(absolute ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start) {
        return Walk::kFailed;
    }
    *shown = absolute ? "" : shown->substr(0, shown->rfind('/'));
    if (parts.empty()) {  // the link names "/" (shown as "")
        *out = std::move(start);
        return fstat(out->get(), st) == 0 ? Walk::kOk : Walk::kFailed;
    }
    UniqueFd folder;
    const Walk walk =
        open_folder(r, start.get(), shown, parts, parts.size() - 1, &folder);
    if (walk != Walk::kOk) {
        return walk;
    }
    *shown += "/" + parts.back();
    return open_entry(r, folder.get(), parts.back(), shown, out, st);
}

// The certificate root, where every resolution starts.
struct Root {
    UniqueFd fd;
    std::string shown;  // the root's path without its final slash
};

bool open_root(Root *root) noexcept {
    const char *path = cert_util_get_cert_root_path();
    root->fd.reset(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    root->shown.assign(path, strlen(path) - 1);
    return static_cast<bool>(root->fd);
}

// Opens the folder that the first count components of a target path lead
// to from the root.
Walk open_target_folder(Resolution &r, const Root &root,
                        const std::vector<std::string> &parts, size_t count,
                        UniqueFd *out) {
    if (count > 0) {
        UniqueFd fast(open_beneath_without_links(
            root.fd.get(), joined(parts, count).c_str(),
            O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fast) {
            *out = std::move(fast);
            return Walk::kOk;
        }
    }
    std::string shown = root.shown;
    return open_folder(r, root.fd.get(), &shown, parts, count, out);
}

// Opens what a whole target path names (a root-owned link followed).
Walk open_target(Resolution &r, const Root &root,
                 const std::vector<std::string> &parts, UniqueFd *out,
                 struct stat *st) {
    if (parts.empty()) {
        *out = UniqueFd(openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return *out && fstat(out->get(), st) == 0 ? Walk::kOk : Walk::kFailed;
    }
    UniqueFd fast(open_beneath_without_links(
        root.fd.get(), joined(parts, parts.size()).c_str(),
        O_PATH | O_CLOEXEC));
    if (fast && fstat(fast.get(), st) == 0) {
        *out = std::move(fast);
        return Walk::kOk;
    }
    std::string shown = root.shown;
    UniqueFd folder;
    const Walk walk =
        open_folder(r, root.fd.get(), &shown, parts, parts.size() - 1, &folder);
    if (walk != Walk::kOk) {
        return walk;
    }
    shown += "/" + parts.back();
    return open_entry(r, folder.get(), parts.back(), &shown, out, st);
}

// rmdir of path, a full path of a target or one of its parents.  Below the
// root it is resolved as a target path (the last component itself is never
// followed); the root and the folders above it are the library's own fixed
// paths.  kFailed with errno as rmdir would give it.
Walk remove_folder(Resolution &r, const Root &root, const char *path) {
    const size_t root_length = root.shown.size() + 1;
    const std::vector<std::string> parts =
        strlen(path) > root_length ? components_of(path + root_length)
                                   : std::vector<std::string>();
    if (parts.empty()) {
        return rmdir(path) == 0 ? Walk::kOk : Walk::kFailed;
    }
    if (!root.fd) {  // no root, so nothing below it
        errno = ENOENT;
        return Walk::kFailed;
    }
    UniqueFd folder;
    const Walk walk = open_target_folder(r, root, parts, parts.size() - 1, &folder);
    if (walk != Walk::kOk) {
        return walk;
    }
    return unlinkat(folder.get(), parts.back().c_str(), AT_REMOVEDIR) == 0
               ? Walk::kOk
               : Walk::kFailed;
}

}  // namespace

CU_API int cert_util_set_own_mode(FILE *file, const char *usr, const char *grp,
                                  mode_t mode) noexcept {
    CU_RETURN_VAL_IF_FAIL(file != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(usr != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(grp != NULL, 1);

    // On failure the mode stays as it is; the report is made.
    if (set_file_owner(file, usr, grp) != 0) {
        return 1;
    }
    if (fchmod(fileno(file), mode) < 0) {
        log_and_record(CERT_UTIL_ERROR, "Failed to set file access mode: %s",
                       ErrorText(errno).text);
        return 1;
    }
    return 0;
}

CU_API int cert_util_add_target_dir(const char *path, uid_t owner,
                                    gid_t group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    const std::vector<std::string> parts = components_of(path);
    Resolution resolution{path};
    Root root;
    UniqueFd target;
    Walk walk = Walk::kFailed;
    if (open_root(&root) ||
        (errno == ENOENT &&
         g_mkdir_with_parents(cert_util_get_cert_root_path(), 0755) == 0 &&
         open_root(&root))) {
        std::string shown = root.shown;
        walk = open_folder(resolution, root.fd.get(), &shown, parts, parts.size(),
                           &target, true);
    }
    if (walk == Walk::kRefused) {
        return 1;
    }
    if (walk == Walk::kFailed) {
        log_and_record(CERT_UTIL_ERROR, "%s when mkdir '%s'",
                       ErrorText(errno).text, full.get());
        return 1;
    }
    // Only the target changes hands; new parents keep the caller's owner.
    if (fchownat(target.get(), "", owner, group, AT_EMPTY_PATH) != 0) {
        log_and_record(CERT_UTIL_ERROR, "%s when chown %d:%d %s",
                       ErrorText(errno).text, static_cast<int>(owner),
                       static_cast<int>(group), full.get());
        return 1;
    }
    return 0;
}

CU_API int cert_util_target_dir_exists(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 0);
    GCharPtr full = target_full_path(path);
    Root root;
    if (!full || !open_root(&root)) {
        return 0;
    }
    Resolution resolution{path};
    UniqueFd target;
    struct stat st {};
    return open_target(resolution, root, components_of(path), &target, &st) ==
                       Walk::kOk &&
                   S_ISDIR(st.st_mode)
               ? 1
               : 0;
}

CU_API int cert_util_target_dir_get_owner(const char *path, uid_t *user,
                                          gid_t *group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(user != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(group != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    Resolution resolution{path};
    Root root;
    UniqueFd target;
    struct stat st {};
    Walk walk =
        open_root(&root)
            ? open_target(resolution, root, components_of(path), &target, &st)
            : Walk::kFailed;
    // A final slash asks for a folder, as it does of stat().
    if (walk == Walk::kOk && g_str_has_suffix(path, "/") && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        walk = Walk::kFailed;
    }
    if (walk == Walk::kRefused) {
        return 1;
    }
    if (walk == Walk::kFailed) {
        log_and_record(CERT_UTIL_ERROR, "Failed to get file stats on '%s': %s\n",
                       full.get(), ErrorText(errno).text);
        return 1;
    }
    *user = st.st_uid;
    *group = st.st_gid;
    return 0;
}

CU_API int cert_util_rm_target_dir(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    Resolution resolution{path};
    Root root;
    if (!open_root(&root) && errno != ENOENT) {
        log_and_record(CERT_UTIL_ERROR, "%s when rmdir '%s'",
                       ErrorText(errno).text, full.get());
        return 1;
    }
    // A target that does not exist is no failure; its parents are still
    // tidied up.
    Walk walk = remove_folder(resolution, root, full.get());
    if (walk == Walk::kRefused) {
        return 1;
    }
    if (walk == Walk::kFailed && errno != ENOENT) {
        log_and_record(CERT_UTIL_ERROR, "%s when rmdir '%s'",
                       ErrorText(errno).text, full.get());
        return 1;
    }
    // Remove the parents that are left empty, stopping at the first one that
    // still holds something.  The full path begins with three slashes, so
    // each cut finds one.
    for (int level = 0; level < kParentLevels; ++level) {
        *strrchr(full.get(), '/') = '\0';
        walk = remove_folder(resolution, root, full.get());
        if (walk == Walk::kOk) {
            continue;
        }
        if (walk == Walk::kRefused) {
            return 1;
        }
        if (errno == ENOTEMPTY) {
            return 0;
        }
        log_and_record(CERT_UTIL_ERROR, "'%s' when rmdir '%s'",
                       ErrorText(errno).text, full.get());
        return 1;
    }
    return 0;
}
