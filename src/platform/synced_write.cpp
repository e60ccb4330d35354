// SPDX-License-Identifier: MIT
// Synced write: replaces a file's contents atomically and durably.
//
// The new contents go to a temporary file beside the target (one fixed name
// per target, ".<name>.tmp"), which takes the mode and owner of the file it
// replaces, is written whole and synced, and is then swapped in by a rename
// whose directory entry is synced too.  Whenever a crash hits, the target
// holds the complete old or the complete new contents.  A temporary file
// left behind by a killed writer is removed by the next write of the same
// target, so at most one ever remains; writers of one target are
// serialised by the caller, which is why one name is enough.
//
// The caller serialises them with an exclusive open-file-description lock
// on the file at the target path.  Once the new file has taken the target's
// place, the next writer can lock it at once, while this write still has
// the temporary name to clear up.  So the new file is locked the same way
// before it is swapped in, until this write is done with the temporary name.
//
// Where the file system supports it, the target and the temporary file are
// exchanged (RENAME_EXCHANGE) rather than renamed over, so that a failure
// to sync the directory can still put the old file back.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes the descriptor; the result of close() for the caller to check.
    int reset() {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
            fd_ = -1;
        }
        return rc;
    }

private:
    int fd_;
};

void set_error(GError **error, int saved_errno, const char *what,
               const char *path) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "Failed to %s '%s': %s", what, path, g_strerror(saved_errno));
}

bool write_all(int fd, const char *data, gsize length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;  // no progress: treat as an I/O error
            return false;
        }
        data += n;
        length -= static_cast<gsize>(n);
    }
    return true;
}

// Removes the temporary file on every failure path unless disarmed.
class TempGuard {
public:
    explicit TempGuard(const std::string &path) : path_(path) {}
    TempGuard(const TempGuard &) = delete;
    TempGuard &operator=(const TempGuard &) = delete;
    ~TempGuard() {
        if (armed_) {
            const int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    void disarm() { armed_ = false; }

private:
    const std::string &path_;
    bool armed_ = true;
};

// A second description of the new file, holding the writers' lock on it;
// -1 where the lock cannot be had (the write then goes on without it).
int lock_new_file(const std::string &temp) {
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" gboolean confutils_set_file_contents_with_sync(const char *path,
                                                          const char *data,
                                                          gsize length,
                                                          GError **error) {
    if (path == nullptr || (data == nullptr && length > 0)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                    "Invalid arguments for a synced write");
        return FALSE;
    }
    const std::string target(path);
    const std::string::size_type slash = target.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base =
        slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_ISDIR,
                    "Failed to write '%s': not a file name", path);
        return FALSE;
    }
    const std::string temp = dir + "/." + base + ".tmp";

    struct stat old {};
    bool have_old = true;
    if (::stat(path, &old) != 0) {
        if (errno != ENOENT) {
            set_error(error, errno, "examine", path);
            return FALSE;
        }
        have_old = false;
    }

    // A temporary file left by a writer that was killed: start afresh.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        set_error(error, errno, "remove the temporary file of", path);
        return FALSE;
    }
    Fd fd(::open(temp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                 have_old ? 0600 : 0666));
    if (!fd.ok()) {
        set_error(error, errno, "create the temporary file of", path);
        return FALSE;
    }
    // Declared before the guard: released after the guard's clean-up.
    Fd hold(lock_new_file(temp));
    TempGuard guard(temp);

    if (have_old) {
        // Owner first: a change of owner may clear set-id bits of the mode.
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) {
            set_error(error, errno, "examine the temporary file of", path);
            return FALSE;
        }
        if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            set_error(error, errno, "give the owner to", path);
            return FALSE;
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
            set_error(error, errno, "give the mode to", path);
            return FALSE;
        }
    }
    if (!write_all(fd.get(), data, length)) {
        set_error(error, errno, "write", path);
        return FALSE;
    }
    if (::fsync(fd.get()) != 0) {
        set_error(error, errno, "sync", path);
        return FALSE;
    }
    if (fd.reset() != 0) {
        set_error(error, errno, "close", path);
        return FALSE;
    }

    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.ok()) {
        set_error(error, errno, "open the directory of", path);
        return FALSE;
    }

    bool exchanged = false;
    if (have_old) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path,
                        RENAME_EXCHANGE) == 0) {
            exchanged = true;
        } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            set_error(error, errno, "replace", path);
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
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path,
                        RENAME_EXCHANGE);
        } else if (!have_old) {
            ::unlink(path);
        }
        ::fsync(dir_fd.get());
        set_error(error, saved, "sync the directory of", path);
        if (!exchanged) {
            guard.disarm();  // the temporary name is gone already
        }
        return FALSE;
    }
    if (exchanged) {
        // The temporary name now holds the old contents: let the guard
        // remove it.
        return TRUE;
    }
    guard.disarm();
    return TRUE;
}
