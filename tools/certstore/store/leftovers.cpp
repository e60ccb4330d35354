// SPDX-License-Identifier: MIT
#include "store/leftovers.h"

#include "c_objects.h"
#include "output/result.h"
#include "store/store_context.h"
#include "store/store_file.h"

#include "cert_util.h"
#include "error_text.h"
#include "file_io.h"
#include "file_trust.h"
#include "temp_file.h"
#include "writer_protocol.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace certstore {
namespace {

// Finds what stopped writes left under temporary names and removes it. scan() sorts each candidate
// by its name and by not_ours() into leftovers, which may be removed, and look-alikes, which are
// only reported with a reason; the two listing functions and sweep_leftovers() all start from it.
// sweep_leftovers() clears the library's names first, one target file at a time under that file's
// writer lock, and then the tool's own names without a lock. Nothing is cached: each call reads
// the folders again.
std::string mgmt_folder() { return store().mgmt; }

// The folders that the tool writes files in by a temporary name (the CA
// folder's temporary links are the CA folder's own to clear).
std::vector<std::string> folders() {
    return {store_folder(), certutil::folder_of(store().properties), mgmt_folder(),
            certutil::folder_of(store().crl_file)};
}

// The files that the library rewrites whole.
std::vector<std::string> library_targets() { return {store().registry, store().properties}; }

// Why the file at path is no leftover of this user's (of mode, where one is
// given), or "".
std::string not_ours(const std::string &path, std::optional<mode_t> mode = std::nullopt) {
    // lstat() examines a link itself, so a link to one of the user's files is still reported as a
    // link. A file that went away since its folder was read gets a reason too, and so counts as a
    // look-alike.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return error_text("cannot be examined", errno);
    }
    switch (certutil::distrust_of(st, certutil::own_file(mode))) {
    case certutil::Distrust::kTrusted:
        break;
    case certutil::Distrust::kType:
        return S_ISLNK(st.st_mode)   ? "a symbolic link"
               : S_ISDIR(st.st_mode) ? "a folder"
                                     : "not a regular file";
    case certutil::Distrust::kOwner:
        return "owned by user " + std::to_string(st.st_uid);
    case certutil::Distrust::kMode: {
        char text[48];
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
        // st_mode 0100644 with mode 0600 gives "of mode 0644, not 0600". Reading *mode relies on
        // kMode being answered only where a mode was given.
        g_snprintf(text, sizeof text, "of mode %04o, not %04o", st.st_mode & 07777u, *mode);
        return text;
    }
    }
    return "";
}

struct Scan {
    std::vector<std::string> leftovers;
    std::vector<LookAlike> look_alikes;
};

Scan scan() {
    Scan out;
    for (const std::string &folder : folders()) {
        std::unique_ptr<DIR, FnDeleter<closedir>> dir(opendir(folder.c_str()));
        // A folder that cannot be opened, such as a missing one, adds nothing and does not fail
        // the scan.
        if (!dir) {
            continue;
        }
        while (const struct dirent *entry = readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name.compare(0, sizeof kTempStart - 1, kTempStart) != 0) {
                continue;
            }
            const std::string path = folder + "/" + name;
            const std::string why = is_temp_name(name)       ? not_ours(path)
                                    : is_old_temp_name(name) ? not_ours(path, 0600)
                                                             : "not a name certstore makes";
            if (why.empty()) {
                out.leftovers.push_back(path);
            } else {
                out.look_alikes.push_back({path, why});
            }
        }
    }
    for (const std::string &target : library_targets()) {
        for (const std::string &path :
             {certutil::writer_temp_name(target), certutil::writer_old_name(target),
              certutil::writer_lock_name(target)}) {
            struct stat st {};
            // Without this check a name that does not exist would come out of not_ours() as a
            // look-alike.
            if (lstat(path.c_str(), &st) != 0) {
                continue;
            }
            const std::string why = not_ours(path);
            if (!why.empty()) {
                out.look_alikes.push_back({path, why});
            } else if (certutil::writer_state(target) == certutil::WriterState::kIdle) {
                out.leftovers.push_back(path);
            }
        }
    }
    return out;
}

}  // namespace

bool is_temp_name(const std::string &name) {
    return certutil::is_unique_name(name, kTempPrefix, kTempSuffix);
}

bool is_old_temp_name(const std::string &name) {
    const std::size_t prefix = sizeof kTempStart - 1;
    // With "backup" after the prefix the length is prefix + 6 and the name passes; "backups" fails
    // here. The form alone proves little, which is why scan() also asks for the mode 0600.
    if (name.size() != prefix + 6 || name.compare(0, prefix, kTempStart) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < name.size(); ++i) {
        if (!g_ascii_isalnum(name[i])) {
            return false;
        }
    }
    return true;
}

bool is_library_temp_name(const std::string &name) {
    for (const std::string &target : library_targets()) {
        // The lock name comes with its folder, so the folder is put before the bare name to
        // compare the two.
        if (certutil::is_writer_temp_name(name, target) ||
            certutil::folder_of(target) + "/" + name == certutil::writer_lock_name(target)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> leftover_files() { return scan().leftovers; }

std::vector<LookAlike> look_alike_files() { return scan().look_alikes; }

Status sweep_leftovers() {
    const Scan found = scan();
    for (const std::string &target : library_targets()) {
        // The library's names of target go while its writers are held off:
        // one that is at work clears its own names.  Releasing the lock
        // removes a lock file that a stopped writer left.
        std::vector<std::string> names;
        for (const std::string &path : found.leftovers) {
            if (certutil::folder_of(path) == certutil::folder_of(target) &&
                (certutil::is_writer_temp_name(base_name_of(path), target) ||
                 path == certutil::writer_lock_name(target))) {
                names.push_back(path);
            }
        }
        if (names.empty()) {
            continue;
        }
        certutil::WriterLockResult held = certutil::try_writer_lock(target);
        // A lock that is not obtained is no failure: this target's names stay for a later sweep.
        if (held.status != certutil::WriterLockStatus::kHeld) {
            continue;
        }
        for (const std::string &path : names) {
            // The lock file counts in names so that one left alone still gets the lock taken; its
            // removal is left to the release.
            if (path != certutil::writer_lock_name(target)) {
                if (Status removed = remove_file_durably(path); !removed.ok()) {
                    return removed;
                }
            }
        }
    }
    for (const std::string &path : found.leftovers) {
        const std::string name = base_name_of(path);
        // Library names are passed over here, including those whose lock was not obtained above.
        if (is_temp_name(name) || is_old_temp_name(name)) {
            if (Status removed = remove_file_durably(path); !removed.ok()) {
                return removed;
            }
        }
    }
    return success();
}

}  // namespace certstore
