// SPDX-License-Identifier: MIT
// Target paths below the certificate root, walked by the base layer's
// link-safe walk (path_walk.cpp: a symbolic link is followed only when root
// owns it and no one else could have moved it or given it a second name).
//
// Where the kernel has openat2, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// resolves a path without links in one call; a path with links, an older
// kernel (ENOSYS) or any other refusal takes the walk, which gives the same
// answer and the precise errno.
#include "path_resolver.h"

#include "internal.h"
#include "path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace certutil {
namespace {

// Reports the link that a target path may not lead through.
void report_refused(const char *target, const WalkRefusal &refusal) noexcept {
    GCharPtr why;
    switch (refusal.kind) {
    case WalkRefusal::kLinkNames:
        why.reset(g_strdup_printf("which is owned by root but has %lu names", refusal.names));
        break;
    case WalkRefusal::kLinkClimbs:
        why.reset(g_strdup("whose target climbs with '..' out of a folder that others can write"));
        break;
    case WalkRefusal::kLinkOwner:
    case WalkRefusal::kFolderOwner:  // not asked for: target paths take no folder rule
    case WalkRefusal::kFolderOpen:
        why.reset(g_strdup_printf("which is owned by uid %lu and not by root",
                                  static_cast<unsigned long>(refusal.owner)));
        break;
    }
    log_and_record(CERT_UTIL_ERROR,
                   "Refusing target path '%s': it leads through the symbolic link '%s', %s", target,
                   refusal.path.c_str(), why.get());
}

// One resolution of a caller's target path: the walk reports its refusal.
struct Resolution {
    const char *target;  // the caller's path, for the refusal message
    Walker walker;
};

Resolve reported(Resolution &r, Walk walk) noexcept {
    switch (walk) {
    case Walk::kOk:
        return Resolve::kOk;
    case Walk::kRefused:
        report_refused(r.target, r.walker.refusal);
        return Resolve::kRefused;
    case Walk::kFailed:
        break;
    }
    return Resolve::kFailed;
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
    if (!root->fd && create && errno == ENOENT && g_mkdir_with_parents(path, 0755) == 0) {
        root->fd.reset(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return static_cast<bool>(root->fd);
}

// Opens the folder that the first count components of parts lead to from
// the root, in one call where the kernel can.
Resolve open_target_folder(Resolution &r, const Root &root, const std::vector<std::string> &parts,
                           size_t count, UniqueFd *out) {
    if (count > 0) {
        UniqueFd fast(open_beneath_without_links(root.fd.get(),
                                                 joined_components(parts, count).c_str(),
                                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fast) {
            *out = std::move(fast);
            return Resolve::kOk;
        }
    }
    std::string shown = root.shown;
    return reported(r, walk_folder(r.walker, root.fd.get(), &shown, parts, count, out));
}

// Opens what the whole of parts names (a root-owned link followed).
Resolve open_target(Resolution &r, const Root &root, const std::vector<std::string> &parts,
                    UniqueFd *out, struct stat *st) {
    if (parts.empty()) {
        out->reset(openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return *out && fstat(out->get(), st) == 0 ? Resolve::kOk : Resolve::kFailed;
    }
    UniqueFd fast(open_beneath_without_links(
        root.fd.get(), joined_components(parts, parts.size()).c_str(), O_PATH | O_CLOEXEC));
    if (fast && fstat(fast.get(), st) == 0) {
        *out = std::move(fast);
        return Resolve::kOk;
    }
    std::string shown = root.shown;
    UniqueFd folder;
    const Resolve walk =
        reported(r, walk_folder(r.walker, root.fd.get(), &shown, parts, parts.size() - 1, &folder));
    if (walk != Resolve::kOk) {
        return walk;
    }
    shown += "/" + parts.back();
    return reported(r, walk_entry(r.walker, folder.get(), parts.back(), &shown, out, st));
}

}  // namespace

Resolve resolve_below_root(const char *target, const char *path, ResolveMode mode,
                           Resolved *out) noexcept {
    Resolution resolution{target, {}};
    Root root;
    if (!open_root(&root, mode == ResolveMode::kCreate)) {
        return Resolve::kFailed;
    }
    const std::vector<std::string> parts = path_components(path);
    switch (mode) {
    case ResolveMode::kEntry:
        return open_target(resolution, root, parts, &out->fd, &out->st);
    case ResolveMode::kParent: {
        if (parts.empty()) {
            errno = EINVAL;
            return Resolve::kFailed;
        }
        const Resolve walk =
            open_target_folder(resolution, root, parts, parts.size() - 1, &out->fd);
        if (walk != Resolve::kOk) {
            return walk;
        }
        out->name = parts.back();
        return fstat(out->fd.get(), &out->st) == 0 ? Resolve::kOk : Resolve::kFailed;
    }
    case ResolveMode::kCreate: {
        std::string shown = root.shown;
        const Resolve walk =
            reported(resolution, walk_folder(resolution.walker, root.fd.get(), &shown, parts,
                                             parts.size(), &out->fd, true));
        if (walk != Resolve::kOk) {
            return walk;
        }
        return fstat(out->fd.get(), &out->st) == 0 ? Resolve::kOk : Resolve::kFailed;
    }
    }
    errno = EINVAL;
    return Resolve::kFailed;
}

}  // namespace certutil
