// SPDX-License-Identifier: MIT
// A store file loaded once (store_core.h): the key file of one load, and
// what tells whether the file at its path is still the one loaded.
#include "core_internal.h"
#include "store_core.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct certutil::LoadedFile {
    GKeyFileFlags flags;
    GKeyFilePtr key_file;  // NULL: nothing loaded
    // The key file as a change wrote it, not as a load made it: its values
    // serve a read, but a change loads the file anew.
    bool written = false;
    // The file loaded, held open so that no other file can take its inode
    // number, and how it was then.
    UniqueFd fd;
    struct stat loaded {};
};

namespace certutil {
namespace {

void forget(LoadedFile *copy) noexcept {
    copy->key_file.reset();
    copy->fd.reset();
    copy->written = false;
}

bool same_file(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the whole of fd, of size bytes, went into *data, and nothing
// more was there.
bool read_whole(int fd, std::size_t size, std::string *data) {
    data->resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, &(*data)[done], size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    char more = 0;
    ssize_t n = 0;
    do {
        n = read(fd, &more, 1);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

// Loads path into copy, as g_key_file_load_from_file() would load it with
// copy's flags.  A file that is empty or not regular is left to the
// caller's own load, which reports it as it does.
bool load(LoadedFile *copy, const char *path) noexcept {
    forget(copy);
    // Never waits on a FIFO in the file's place: only a regular file is
    // read here.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return false;
    }
    try {
        std::string data;
        if (!read_whole(fd.get(), static_cast<std::size_t>(st.st_size), &data)) {
            return false;
        }
        GKeyFilePtr key_file(g_key_file_new());
        if (!g_key_file_load_from_data(key_file.get(), data.data(), data.size(), copy->flags,
                                       nullptr)) {
            return false;
        }
        copy->key_file = std::move(key_file);
    } catch (...) {
        return false;
    }
    copy->fd = std::move(fd);
    copy->loaded = st;
    return true;
}

}  // namespace

LoadedFile *new_loaded_file(GKeyFileFlags flags) noexcept {
    try {
        LoadedFile *file = new LoadedFile{};
        file->flags = flags;
        return file;
    } catch (...) {
        return nullptr;
    }
}

void free_loaded_file(LoadedFile *file) noexcept { delete file; }

GKeyFile *loaded_copy(LoadedFile *copy, const char *path, int flags) noexcept {
    if (copy == nullptr || (flags != kAnyFlags && flags != static_cast<int>(copy->flags))) {
        return nullptr;
    }
    struct stat now {};
    if (copy->key_file && (flags == kAnyFlags || !copy->written) && stat(path, &now) == 0 &&
        same_file(now, copy->loaded)) {
        return copy->key_file.get();
    }
    return load(copy, path) ? copy->key_file.get() : nullptr;
}

void keep_written(LoadedFile *copy, const char *path, GKeyFilePtr key_file) noexcept {
    if (copy == nullptr) {
        return;
    }
    forget(copy);
    // Never waits on a FIFO in the file's place: only a regular file is
    // read here.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        return;
    }
    copy->key_file = std::move(key_file);
    copy->fd = std::move(fd);
    copy->loaded = st;
    copy->written = true;
}

GKeyFilePtr taken_copy(LoadedFile *copy, const char *path, GKeyFileFlags flags) noexcept {
    if (loaded_copy(copy, path, flags) == nullptr) {
        return nullptr;
    }
    GKeyFilePtr key_file = std::move(copy->key_file);
    forget(copy);
    return key_file;
}

}  // namespace certutil
