// SPDX-License-Identifier: MIT
// The link-safe walk.
//
// A path is walked one component at a time, on descriptors: each entry is
// opened with O_PATH | O_NOFOLLOW and looked at through its own descriptor,
// and the caller then acts on the descriptor of the folder it found
// (mkdirat, fchownat, unlinkat, renameat), never on the path string again.
// A symbolic link is followed only when root owns it (or the running user,
// where the rules say so): the links that a device image makes (a store
// folder on a writable partition) keep working, while a link that the owner
// of a folder planted in it is refused.  So is a root-owned link with a
// second name in a folder that others than root may write: where
// fs.protected_hardlinks is 0 (the kernel's default) anyone can give any
// link of root's on the same file system a name in a folder of their own,
// and that name would lead wherever root's link leads.  (Images that share
// files by hard links keep their links in root's own folders.)  And so is a
// root-owned link whose target climbs with "..", in a folder that others
// than root may write: renaming a link needs no right to the link itself,
// so whoever may write that folder can move root's link to another folder
// of theirs, from where the same ".." climbs somewhere else.
//
// The target of a link is walked by the same rules, so it cannot lead on
// through another user's link: a relative target from the folder that
// holds the link, an absolute one from the process's "/".  ".." may appear
// in the target of a root-owned link in root's own folder (root wrote it
// and put it there).
//
// With trusted folders, every folder reached must also be root's (or the
// running user's), and no one else may write it unless it is sticky: a
// path through such folders is one that no other user can change.
#include "path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace certutil {
namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinkHops = 40;

bool trusted_owner(const Walker &w, uid_t uid) noexcept { return uid == 0 || uid == w.rules.user; }

// True when no one but root (or the rules' user) can add an entry to the
// folder dir.
bool only_trusted_write(const Walker &w, int dir) noexcept {
    struct stat st {};
    return fstat(dir, &st) == 0 && trusted_owner(w, st.st_uid) &&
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

Walk refuse(Walker &w, WalkRefusal::Kind kind, const std::string &path, const struct stat &st) {
    w.refusal.kind = kind;
    w.refusal.path = path;
    w.refusal.owner = st.st_uid;
    w.refusal.names = static_cast<unsigned long>(st.st_nlink);
    w.refusal.mode = st.st_mode & 07777;
    return Walk::kRefused;
}

// With trusted folders: refuses the folder st (shown) unless it is root's
// (or the user's) and no one else may change what it holds.
Walk check_folder(Walker &w, const std::string &shown, const struct stat &st) {
    if (!w.rules.trusted_folders) {
        return Walk::kOk;
    }
    if (!trusted_owner(w, st.st_uid)) {
        return refuse(w, WalkRefusal::kFolderOwner, shown, st);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return refuse(w, WalkRefusal::kFolderOpen, shown, st);
    }
    return Walk::kOk;
}

// Counts one more link followed and reads the target of the link open at
// fd; false with errno set (ELOOP after too many links).
bool follow_link(Walker &w, int fd, char (&target)[PATH_MAX]) noexcept {
    if (++w.hops > kMaxLinkHops) {
        errno = ELOOP;
        return false;
    }
    const ssize_t length = readlinkat(fd, "", target, sizeof target);
    if (length < 0) {
        return false;
    }
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    target[length] = '\0';
    return true;
}

}  // namespace

std::vector<std::string> path_components(const char *path) {
    std::vector<std::string> out;
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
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

std::string joined_components(const std::vector<std::string> &parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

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

Walk walk_folder(Walker &w, int dir, std::string *shown, const std::vector<std::string> &parts,
                 size_t count, UniqueFd *out, bool create) {
    UniqueFd current(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return Walk::kFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        *shown += "/" + parts[i];
        const bool existed = create && mkdirat(current.get(), parts[i].c_str(), 0755) != 0;
        if (existed && errno != EEXIST) {
            return Walk::kFailed;
        }
        UniqueFd next;
        struct stat st {};
        const Walk walk = walk_entry(w, current.get(), parts[i], shown, &next, &st);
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
        if (check_folder(w, *shown, st) != Walk::kOk) {
            return Walk::kRefused;
        }
        current = std::move(next);
    }
    *out = std::move(current);
    return Walk::kOk;
}

Walk walk_entry(Walker &w, int dir, const std::string &name, std::string *shown, UniqueFd *out,
                struct stat *st) {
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
    if (!trusted_owner(w, st->st_uid)) {
        return refuse(w, WalkRefusal::kLinkOwner, *shown, *st);
    }
    if (st->st_nlink > 1 && !only_trusted_write(w, dir)) {
        return refuse(w, WalkRefusal::kLinkNames, *shown, *st);
    }
    char target[PATH_MAX];
    if (!follow_link(w, entry.get(), target)) {
        return Walk::kFailed;
    }
    const std::vector<std::string> parts = path_components(target);
    if (climbs(parts) && !only_trusted_write(w, dir)) {
        return refuse(w, WalkRefusal::kLinkClimbs, *shown, *st);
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
    const Walk walk = walk_folder(w, start.get(), shown, parts, parts.size() - 1, &folder);
    if (walk != Walk::kOk) {
        return walk;
    }
    *shown += "/" + parts.back();
    return walk_entry(w, folder.get(), parts.back(), shown, out, st);
}

Walk open_folder_walked(const std::string &path, const WalkRules &rules, UniqueFd *out,
                        WalkRefusal *refusal) {
    Walker w;
    w.rules = rules;
    const bool absolute = !path.empty() && path[0] == '/';
    UniqueFd start(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!start || fstat(start.get(), &st) != 0) {
        return Walk::kFailed;
    }
    // Shown as path names it: "" for "/", "." for the working folder.
    std::string shown = absolute ? "" : ".";
    Walk walk = check_folder(w, absolute ? "/" : ".", st);
    if (walk == Walk::kOk) {
        const std::vector<std::string> parts = path_components(path.c_str());
        walk = walk_folder(w, start.get(), &shown, parts, parts.size(), out);
    }
    if (walk == Walk::kRefused && refusal != nullptr) {
        *refusal = w.refusal;
        if (!absolute && refusal->path.compare(0, 2, "./") == 0) {
            refusal->path.erase(0, 2);
        }
    }
    return walk;
}

Walk resolve_below(int top, const std::string &top_path, const std::string &path,
                   const WalkRules &rules, std::string *resolved, WalkRefusal *refusal) {
    Walker w;
    w.rules = rules;
    // The folders from top to where the walk is, and their names.
    std::vector<UniqueFd> folders;
    std::vector<std::string> names;
    folders.emplace_back(openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folders.back()) {
        return Walk::kFailed;
    }
    const auto shown = [&](size_t count) {
        std::string out = top_path == "/" ? "" : top_path;
        for (size_t i = 0; i < count && i < names.size(); ++i) {
            out += "/" + names[i];
        }
        return out.empty() ? std::string("/") : out;
    };
    // What is left to walk, first component at the back.
    std::vector<std::string> rest = path_components(path.c_str());
    std::reverse(rest.begin(), rest.end());
    while (!rest.empty()) {
        const std::string part = rest.back();
        rest.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!names.empty()) {
                folders.pop_back();
                names.pop_back();
            }
            continue;
        }
        UniqueFd entry(openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!entry) {
            if (errno != ENOENT) {
                return Walk::kFailed;
            }
            // Not there yet: the rest is named below what exists.
            std::string out = shown(names.size());
            out += (out == "/" ? "" : "/") + part;
            while (!rest.empty()) {
                if (rest.back() == "..") {
                    errno = ENOENT;
                    return Walk::kFailed;
                }
                if (rest.back() != ".") {
                    out += "/" + rest.back();
                }
                rest.pop_back();
            }
            *resolved = out;
            return Walk::kOk;
        }
        if (fstat(entry.get(), &st) != 0) {
            return Walk::kFailed;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_owner(w, st.st_uid)) {
                names.push_back(part);
                refuse(w, WalkRefusal::kLinkOwner, shown(names.size()), st);
                if (refusal != nullptr) {
                    *refusal = w.refusal;
                }
                return Walk::kRefused;
            }
            char target[PATH_MAX];
            if (!follow_link(w, entry.get(), target)) {
                return Walk::kFailed;
            }
            if (target[0] == '/') {
                folders.resize(1);
                names.clear();
            }
            std::vector<std::string> parts = path_components(target);
            rest.insert(rest.end(), parts.rbegin(), parts.rend());
            continue;
        }
        names.push_back(part);
        if (!S_ISDIR(st.st_mode)) {
            if (!rest.empty()) {
                errno = ENOTDIR;
                return Walk::kFailed;
            }
            *resolved = shown(names.size());
            return Walk::kOk;
        }
        folders.push_back(std::move(entry));
    }
    *resolved = shown(names.size());
    return Walk::kOk;
}

}  // namespace certutil
