// SPDX-License-Identifier: MIT
// The link-safe walk below the certificate root.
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
#include "path_resolver.h"

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <string>
#include <vector>

namespace certutil {
namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinkHops = 40;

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

Resolve open_entry(Resolution &r, int dir, const std::string &name,
                   std::string *shown, UniqueFd *out, struct stat *st);

// Opens the folder that the first count components of parts lead to from
// dir.  *shown names dir in messages, and then what was opened.  With
// create, missing folders are made on the way (mode 0755 less the umask);
// a last component that exists but is no folder, or no longer leads to
// one, then fails with ENOTDIR.
Resolve open_folder(Resolution &r, int dir, std::string *shown,
                    const std::vector<std::string> &parts, size_t count,
                    UniqueFd *out, bool create = false) {
    UniqueFd current(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return Resolve::kFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        *shown += "/" + parts[i];
        const bool existed =
            create && mkdirat(current.get(), parts[i].c_str(), 0755) != 0;
        if (existed && errno != EEXIST) {
            return Resolve::kFailed;
        }
        UniqueFd next;
        struct stat st {};
        const Resolve walk = open_entry(r, current.get(), parts[i], shown, &next, &st);
        if (walk == Resolve::kFailed && existed && i + 1 == count) {
            errno = ENOTDIR;
        }
        if (walk != Resolve::kOk) {
            return walk;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return Resolve::kFailed;
        }
        current = std::move(next);
    }
    *out = std::move(current);
    return Resolve::kOk;
}

// Opens the entry name of the folder dir (O_PATH), following a root-owned
// link to what it names; *st describes what was opened, never a link.
// *shown names the entry in messages; after a link, what the link names.
Resolve open_entry(Resolution &r, int dir, const std::string &name,
                   std::string *shown, UniqueFd *out, struct stat *st) {
    UniqueFd entry(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || fstat(entry.get(), st) != 0) {
        return Resolve::kFailed;
    }
    if (!S_ISLNK(st->st_mode)) {
        *out = std::move(entry);
        return Resolve::kOk;
    }
    // Owner and target are read from the same descriptor, so the link
    // cannot be swapped for another one in between.
    if (st->st_uid != 0) {
        GCharPtr why(g_strdup_printf("which is owned by uid %lu and not by root",
                                     static_cast<unsigned long>(st->st_uid)));
        report_refused_link(r, *shown, why.get());
        return Resolve::kRefused;
    }
    if (st->st_nlink > 1 && !only_root_writes(dir)) {
        GCharPtr why(g_strdup_printf("which is owned by root but has %lu names",
                                     static_cast<unsigned long>(st->st_nlink)));
        report_refused_link(r, *shown, why.get());
        return Resolve::kRefused;
    }
    if (++r.hops > kMaxLinkHops) {
        errno = ELOOP;
        return Resolve::kFailed;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(entry.get(), "", target, sizeof target);
    if (length < 0) {
        return Resolve::kFailed;
    }
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return Resolve::kFailed;
    }
    target[length] = '\0';
    const std::vector<std::string> parts = components_of(target);
    if (climbs(parts) && !only_root_writes(dir)) {
        report_refused_link(r, *shown,
                            "whose target climbs with '..' out of a folder "
                            "that others can write");
        return Resolve::kRefused;
    }
    const bool absolute = target[0] == '/';
    UniqueFd start(absolute ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start) {
        return Resolve::kFailed;
    }
    *shown = absolute ? "" : shown->substr(0, shown->rfind('/'));
    if (parts.empty()) {  // the link names "/" (shown as "")
        *out = std::move(start);
        return fstat(out->get(), st) == 0 ? Resolve::kOk : Resolve::kFailed;
    }
    UniqueFd folder;
    const Resolve walk =
        open_folder(r, start.get(), shown, parts, parts.size() - 1, &folder);
    if (walk != Resolve::kOk) {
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

// Opens the root; with create, a missing root is made first.
bool open_root(Root *root, bool create) noexcept {
    const char *path = cert_util_get_cert_root_path();
    root->shown.assign(path, strlen(path) - 1);
    root->fd.reset(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd && create && errno == ENOENT &&
        g_mkdir_with_parents(path, 0755) == 0) {
        root->fd.reset(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return static_cast<bool>(root->fd);
}

// Opens the folder that the first count components of parts lead to from
// the root, in one call where the kernel can.
Resolve open_target_folder(Resolution &r, const Root &root,
                           const std::vector<std::string> &parts, size_t count,
                           UniqueFd *out) {
    if (count > 0) {
        UniqueFd fast(open_beneath_without_links(
            root.fd.get(), joined(parts, count).c_str(),
            O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fast) {
            *out = std::move(fast);
            return Resolve::kOk;
        }
    }
    std::string shown = root.shown;
    return open_folder(r, root.fd.get(), &shown, parts, count, out);
}

// Opens what the whole of parts names (a root-owned link followed).
Resolve open_target(Resolution &r, const Root &root,
                    const std::vector<std::string> &parts, UniqueFd *out,
                    struct stat *st) {
    if (parts.empty()) {
        out->reset(openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return *out && fstat(out->get(), st) == 0 ? Resolve::kOk : Resolve::kFailed;
    }
    UniqueFd fast(open_beneath_without_links(
        root.fd.get(), joined(parts, parts.size()).c_str(), O_PATH | O_CLOEXEC));
    if (fast && fstat(fast.get(), st) == 0) {
        *out = std::move(fast);
        return Resolve::kOk;
    }
    std::string shown = root.shown;
    UniqueFd folder;
    const Resolve walk =
        open_folder(r, root.fd.get(), &shown, parts, parts.size() - 1, &folder);
    if (walk != Resolve::kOk) {
        return walk;
    }
    shown += "/" + parts.back();
    return open_entry(r, folder.get(), parts.back(), &shown, out, st);
}

}  // namespace

Resolve resolve_below_root(const char *target, const char *path,
                           ResolveMode mode, Resolved *out) noexcept {
    Resolution resolution{target};
    Root root;
    if (!open_root(&root, mode == ResolveMode::kCreate)) {
        return Resolve::kFailed;
    }
    const std::vector<std::string> parts = components_of(path);
    switch (mode) {
    case ResolveMode::kEntry:
        return open_target(resolution, root, parts, &out->fd, &out->st);
    case ResolveMode::kParent: {
        if (parts.empty()) {
            errno = EINVAL;
            return Resolve::kFailed;
        }
        const Resolve walk = open_target_folder(resolution, root, parts,
                                                parts.size() - 1, &out->fd);
        if (walk != Resolve::kOk) {
            return walk;
        }
        out->name = parts.back();
        return fstat(out->fd.get(), &out->st) == 0 ? Resolve::kOk
                                                   : Resolve::kFailed;
    }
    case ResolveMode::kCreate: {
        std::string shown = root.shown;
        const Resolve walk = open_folder(resolution, root.fd.get(), &shown,
                                         parts, parts.size(), &out->fd, true);
        if (walk != Resolve::kOk) {
            return walk;
        }
        return fstat(out->fd.get(), &out->st) == 0 ? Resolve::kOk
                                                   : Resolve::kFailed;
    }
    }
    errno = EINVAL;
    return Resolve::kFailed;
}

}  // namespace certutil
