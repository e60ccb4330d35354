// SPDX-License-Identifier: MIT
// Synced write: replaces a file's contents atomically and durably.
//
// The new contents go to a temporary file beside the target (one fixed name
// per target, ".<name>.tmp"), which takes the mode and owner of the file it
// replaces, is written whole and synced, and is then swapped in by a rename
// whose directory entry is synced too.  Whenever a crash hits, the target
// holds the complete old or the complete new contents.  Temporary names
// left behind by a killed writer are removed by the next write of the same
// target, so at most one of each ever remains; writers of one target are
// serialised by the caller, which is why one name is enough.
//
// The caller serialises them with the writers' lock of writer_protocol.h,
// a lock file beside the target that it holds until this write is done with
// every temporary name, so the names are the protocol's too.
//
// A reported failure leaves the old file in place.  Where the file system
// supports it, the target and the temporary file are exchanged
// (RENAME_EXCHANGE), so that a failure to sync the directory can exchange
// them back.  Elsewhere the new file is renamed over the target, and the
// old file is kept under a second temporary name (".<name>.old", a hard
// link) until the directory is synced, to be put back if that fails.  A
// file system that has neither (vfat refuses link() with EPERM) gets a
// synced copy of the old file under that name instead.
#include "platform.h"

#include "error_text.h"
#include "file_io.h"
#include "temp_file.h"
#include "unique_fd.h"
#include "writer_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using certutil::SystemErrorText;
using certutil::TempFile;
using certutil::UniqueFd;

namespace {

void set_error(GError **error, int saved_errno, const char *what, const char *path) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "Failed to %s '%s': %s",
                what, path, SystemErrorText<256>(saved_errno).text);
}

// Removes a temporary name left by a writer that was killed.
bool clear_stale(const std::string &name, const char *path, GError **error) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        set_error(error, errno, "remove the temporary file of", path);
        return false;
    }
    return true;
}

// Creates the file name (which must not exist) with the length bytes of
// data, written whole and synced, and with the owner and mode of *old where
// there is an old file; created owns the name once the file exists.  On
// failure *what names the failed step and errno says why.
bool write_new_file(const std::string &name, const struct stat *old, const char *data, gsize length,
                    TempFile *created, const char **what) {
    *what = "create the temporary file of";
    if (!created->create_exclusive(name, old != nullptr ? 0600 : 0666)) {
        return false;
    }
    const int fd = created->fd();
    if (old != nullptr) {
        // Owner first: a change of owner may clear set-id bits of the mode.
        struct stat now {};
        *what = "examine the temporary file of";
        if (::fstat(fd, &now) != 0) {
            return false;
        }
        *what = "give the owner to";
        if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
            ::fchown(fd, old->st_uid, old->st_gid) != 0) {
            return false;
        }
        *what = "give the mode to";
        if (::fchmod(fd, old->st_mode & 07777) != 0) {
            return false;
        }
    }
    *what = "write";
    if (!certutil::write_all(fd, data, length)) {
        return false;
    }
    *what = "sync";
    if (::fsync(fd) != 0) {
        return false;
    }
    *what = "close";
    return created->close() == 0;
}

// The whole contents of the file at path, or false with errno set.
bool read_whole_file(const char *path, std::string *out) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        return false;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(chunk, static_cast<size_t>(n));
    }
}

// Keeps the old file at path under the name backup: a second hard link, or
// where the file system has none, a synced copy with its owner and mode.
// kept owns the name once it exists.  False with errno set.
bool keep_old_file(const char *path, const std::string &backup, const struct stat &old,
                   TempFile *kept) {
    if (::link(path, backup.c_str()) == 0) {
        kept->adopt(backup);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) {
        return false;
    }
    std::string contents;
    const char *what = nullptr;
    return read_whole_file(path, &contents) &&
           write_new_file(backup, &old, contents.data(), contents.size(), kept, &what);
}

}  // namespace

extern "C" gboolean confutils_set_file_contents_with_sync(const char *path, const char *data,
                                                          gsize length, GError **error) {
    if (path == nullptr || (data == nullptr && length > 0)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                    "Invalid arguments for a synced write");
        return FALSE;
    }
    const std::string target(path);
    const std::string dir = certutil::folder_of(target);
    const std::string base = certutil::base_name_of(target);
    if (base.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_ISDIR,
                    "Failed to write '%s': not a file name", path);
        return FALSE;
    }
    const std::string temp = certutil::writer_temp_name(target);
    const std::string backup = certutil::writer_old_name(target);

    struct stat old {};
    bool have_old = true;
    if (::stat(path, &old) != 0) {
        if (errno != ENOENT) {
            set_error(error, errno, "examine", path);
            return FALSE;
        }
        have_old = false;
    }

    // Start afresh: the target holds a whole file whatever a killed writer
    // left, so its temporary names are of no more use.
    if (!clear_stale(temp, path, error) || !clear_stale(backup, path, error)) {
        return FALSE;
    }
    TempFile guard;
    const char *what = nullptr;
    if (!write_new_file(temp, have_old ? &old : nullptr, data, length, &guard, &what)) {
        set_error(error, errno, what, path);
        return FALSE;
    }

    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        set_error(error, errno, "open the directory of", path);
        return FALSE;
    }

    bool exchanged = false;
    if (have_old) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            exchanged = true;
        } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            set_error(error, errno, "replace", path);
            return FALSE;
        }
    }
    // Without the exchange, the old file stays reachable under the backup
    // name until the new one is durably in place.
    TempFile backup_guard;
    if (have_old && !exchanged) {
        if (!keep_old_file(path, backup, old, &backup_guard)) {
            set_error(error, errno, "keep the old file of", path);
            return FALSE;
        }
    }
    if (!exchanged && ::rename(temp.c_str(), path) != 0) {
        set_error(error, errno, "replace", path);
        return FALSE;
    }

    if (::fsync(dir_fd.get()) != 0) {
        const int saved = errno;
        // Put the old state back, so that a reported failure means that
        // nothing changed.
        if (exchanged) {
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE);
        } else if (have_old) {
            // Should even this fail, the old file stays under its second
            // name rather than being lost.
            ::rename(backup.c_str(), path);
            backup_guard.forget();
        } else {
            ::unlink(path);
        }
        ::fsync(dir_fd.get());
        set_error(error, saved, "sync the directory of", path);
        if (!exchanged) {
            guard.forget();  // the temporary name is gone already
        }
        return FALSE;
    }
    // Done: the guards remove what the temporary names still hold (the old
    // contents after an exchange, the old file's second name otherwise).
    if (!exchanged) {
        guard.forget();
    }
    return TRUE;
}
