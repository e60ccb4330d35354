// SPDX-License-Identifier: MIT
// The link-safe walk of a path, one component at a time on descriptors,
// shared by the library (target paths below the certificate root) and the
// tool (the store's folders, output paths).  See path_walk.cpp for the
// rule for links.
#ifndef CERTUTIL_PATH_WALK_H
#define CERTUTIL_PATH_WALK_H

#include "unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace certutil {

enum class Walk {
    kOk,
    kFailed,   // errno says why, as a system call on the path would
    kRefused,  // a link that may not be followed, or a folder not trusted
};

// What the walk follows and what it accepts.
struct WalkRules {
    // Besides root's, the links of this user are followed, and with
    // trusted_folders its folders pass as root's do (0: root alone).
    uid_t user = 0;
    // Every folder on the way must belong to root (or user) and no one
    // else may write it, unless it is sticky, where others cannot move or
    // remove what is not theirs.
    bool trusted_folders = false;
};

// Why a walk was refused.
struct WalkRefusal {
    enum Kind {
        kLinkOwner,    // a link of another user (owner)
        kLinkNames,    // a link with more than one name (names) in a folder others can write
        kLinkClimbs,   // a link whose target climbs with ".." out of a folder others can write
        kFolderOwner,  // a folder of another user (owner)
        kFolderOpen,   // a folder that others can write (mode)
    } kind = kLinkOwner;
    std::string path;  // the link or the folder, as the walk reached it
    uid_t owner = 0;
    unsigned long names = 0;
    mode_t mode = 0;
};

// One resolution: its rules, the links followed so far, why it was refused.
struct Walker {
    WalkRules rules;
    int hops = 0;
    WalkRefusal refusal;
};

// The components of a path, empty ones (repeated slashes) left out.
std::vector<std::string> path_components(const char *path);
// The first count components joined by slashes.
std::string joined_components(const std::vector<std::string> &parts, size_t count);

// openat2 confined to dir and refusing every link; ENOSYS where the kernel
// or the headers of the build lack it.
int open_beneath_without_links(int dir, const char *path, int flags) noexcept;

// Opens (O_PATH) the folder that the first count components of parts lead
// to from dir.  *shown names dir in refusals, and then what was opened.
// With create, missing folders are made on the way (mode 0755 less the
// umask); a last component that exists but is no folder, or no longer
// leads to one, then fails with ENOTDIR.
Walk walk_folder(Walker &w, int dir, std::string *shown, const std::vector<std::string> &parts,
                 size_t count, UniqueFd *out, bool create = false);

// Opens (O_PATH) the entry name of the folder dir, following a link that
// the rules allow to what it names; *st describes what was opened, never a
// link.  *shown names the entry; after a link, what the link names.
Walk walk_entry(Walker &w, int dir, const std::string &name, std::string *shown, UniqueFd *out,
                struct stat *st);

// Opens (O_PATH) the folder at path: an absolute path from "/", a relative
// one from the working folder.  Refusals name the components as path does.
Walk open_folder_walked(const std::string &path, const WalkRules &rules, UniqueFd *out,
                        WalkRefusal *refusal);

// Resolves path below the folder top as if top were "/", in the manner of
// openat2's RESOLVE_IN_ROOT: an absolute path or link target starts again
// at top, ".." never climbs above it, and a link is followed only when the
// rules' owners own it.  *resolved: top followed by the components of the
// entry reached, a path without links (every folder on it existed and was
// no link when it was walked).  Where a component does not exist, the rest
// is kept as named, below what was resolved; the last component may be
// anything, every other one must be a folder (ENOTDIR).  A missing rest
// that climbs with ".." fails with ENOENT.
Walk resolve_below(int top, const std::string &top_path, const std::string &path,
                   const WalkRules &rules, std::string *resolved, WalkRefusal *refusal);

}  // namespace certutil

#endif  // CERTUTIL_PATH_WALK_H
