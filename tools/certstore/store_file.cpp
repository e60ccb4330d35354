// SPDX-License-Identifier: MIT
// Files of the store: names derived from ids, and the tool's one durable
// write (temporary file, whole write, sync, rename or link, folder sync).
#include "certstore.h"
#include "transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

// Encoded ids longer than this are cut and completed by a hash of the id.
constexpr std::size_t kMaxEncoded = 160;
constexpr std::size_t kCutEncoded = 96;
constexpr char kSuffix[] = ".pem";

bool plain_byte(unsigned char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (c == '.' && !first);
}

std::string errno_text(const std::string &what, int error) {
    return what + ": " + strerror(error);
}

std::string folder_of(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string &contents) {
    const char *data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A temporary file of the tool, removed unless kept.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    Status create(const std::string &folder) {
        std::string templ = folder + "/" + kTempPrefix + "XXXXXX";
        fd_ = mkostemp(templ.data(), O_CLOEXEC);
        if (fd_ < 0) {
            return Failure{1, errno_text("cannot create a file in " + printable(folder), errno)};
        }
        path_ = templ;
        return success();
    }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Closes the descriptor; 0 or -1 with errno.
    int close_fd() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd);
    }
    // The name is gone (renamed away): nothing to remove any more.
    void forget() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

FileOwner store_file_owner() {
    struct stat st {};
    if (stat(cert_util_get_cert_conf_full(), &st) == 0 && S_ISREG(st.st_mode)) {
        return {st.st_uid, st.st_gid, st.st_mode & 0777};
    }
    if (stat(store_folder().c_str(), &st) == 0) {
        return {st.st_uid, st.st_gid, 0644};
    }
    return {geteuid(), getegid(), 0644};
}

std::string store_folder() {
    std::string folder = cert_util_get_store_path();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

Status sync_folder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Failure{1, errno_text("cannot open " + printable(folder), errno)};
    }
    const int synced = fsync(fd);
    const int error = errno;
    close(fd);
    if (synced != 0) {
        return Failure{1, errno_text("cannot sync " + printable(folder), error)};
    }
    return success();
}

Status write_file_durably(const std::string &path, const std::string &contents,
                          const FileOwner &owner, Publish how) {
    const std::string folder = folder_of(path);
    TempFile temp;
    if (Status created = temp.create(folder); !created.ok()) {
        return created;
    }
    const std::string what = "cannot write " + printable(path);
    if (fchown(temp.fd(), owner.uid, owner.gid) != 0 ||
        fchmod(temp.fd(), owner.mode) != 0) {
        return Failure{1, errno_text("cannot set the owner and mode of " + printable(path),
                                     errno)};
    }
    if (!write_all(temp.fd(), contents) || fsync(temp.fd()) != 0) {
        return Failure{1, errno_text(what, errno)};
    }
    if (temp.close_fd() != 0) {
        return Failure{1, errno_text(what, errno)};
    }
    test_step("temporary file written");
    if (how == Publish::kReplace) {
        if (rename(temp.path().c_str(), path.c_str()) != 0) {
            return Failure{1, errno_text(what, errno)};
        }
        temp.forget();
    } else if (link(temp.path().c_str(), path.c_str()) != 0) {
        return Failure{1, errno_text("cannot create " + printable(path), errno)};
    }
    // A linked file drops its temporary name before the folder is synced,
    // so that no power loss brings that name back.
    if (how == Publish::kCreate) {
        unlink(temp.path().c_str());
        temp.forget();
    }
    return sync_folder(folder);
}

Status write_output_file(const std::string &path, const std::string &contents) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return Failure{1, quoted_path(path) +
                                  " is a symbolic link: not written through it (remove it "
                                  "or name another file)"};
        }
        if (!S_ISREG(st.st_mode)) {
            return Failure{1, quoted_path(path) + " exists and is not a regular file"};
        }
    } else if (errno != ENOENT) {
        return Failure{1, errno_text("cannot examine " + printable(path), errno)};
    }
    // The rename replaces whatever name is at path by then, a link planted
    // meanwhile included: nothing is ever written through one.
    return write_file_durably(path, contents, {geteuid(), getegid(), 0644}, Publish::kReplace);
}

Status remove_file_durably(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Failure{1, errno_text("cannot remove " + printable(path), errno)};
    }
    return sync_folder(folder_of(path));
}

std::string store_file_name(const std::string &id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (plain_byte(c, i == 0)) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 0x0F]);
        }
    }
    if (id.empty()) {
        name = "%";  // no other id encodes to a lone '%'
    }
    if (name.size() > kMaxEncoded) {
        // Cut before an escape, never inside one; '~' is always escaped in
        // an encoded id, so cut names cannot meet uncut ones.
        std::size_t cut = kCutEncoded;
        while (cut > 0 && (name[cut - 1] == '%' || (cut > 1 && name[cut - 2] == '%'))) {
            --cut;
        }
        name = name.substr(0, cut) + "~" + sha256_hex(id);
    }
    return name + kSuffix;
}

bool inside_store_folder(const std::string &file_name) {
    std::string base = file_name;
    if (!file_name.empty() && file_name[0] == '/') {
        const std::string prefix = store_folder() + "/";
        if (file_name.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        base = file_name.substr(prefix.size());
    }
    return !base.empty() && base != "." && base != ".." &&
           base.find('/') == std::string::npos;
}

std::string registered_path(const std::string &file_name) {
    if (!file_name.empty() && file_name[0] == '/') {
        return file_name;
    }
    return store_folder() + "/" + file_name;
}

}  // namespace certstore
