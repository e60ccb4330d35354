// SPDX-License-Identifier: MIT
// Certificate files in the store folder: names derived from ids, and the
// write that puts a new file in place without replacing anything.
#include "certstore.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

std::string store_folder() {
    std::string folder = cert_util_get_store_path();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string errno_text(const std::string &what, int error) {
    return what + ": " + strerror(error);
}

struct FileDeleter {
    void operator()(FILE *f) const { fclose(f); }
};

// Owner, group and mode that a new file of the store folder takes: those of
// the registry, else the folder's owner and 0644.
void reference_owner(uid_t *uid, gid_t *gid, mode_t *mode) {
    struct stat st {};
    if (stat(cert_util_get_cert_conf_full(), &st) == 0 && S_ISREG(st.st_mode)) {
        *uid = st.st_uid;
        *gid = st.st_gid;
        *mode = st.st_mode & 0777;
        return;
    }
    *uid = getuid();
    *gid = getgid();
    *mode = 0644;
    begin_call();
    cert_util_target_dir_get_owner(cert_util_use_cert(), uid, gid);
}

std::optional<std::string> user_name(uid_t uid) {
    char buffer[1024];
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

std::optional<std::string> group_name(gid_t gid) {
    char buffer[1024];
    struct group entry {};
    struct group *found = nullptr;
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->gr_name);
}

// Gives the open file its owner and mode: by name through the library where
// both ids have names, numerically otherwise.
std::optional<Failure> set_owner_and_mode(FILE *file) {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0644;
    reference_owner(&uid, &gid, &mode);
    const std::optional<std::string> user = user_name(uid);
    const std::optional<std::string> group = group_name(gid);
    if (user && group) {
        begin_call();
        if (cert_util_set_own_mode(file, user->c_str(), group->c_str(), mode) != 0) {
            return call_failure("cannot set the owner of the certificate file");
        }
        return std::nullopt;
    }
    if (fchown(fileno(file), uid, gid) != 0 || fchmod(fileno(file), mode) != 0) {
        return Failure{1, errno_text("cannot set the owner of the certificate file", errno)};
    }
    return std::nullopt;
}

void sync_store_folder() {
    const int fd = open(store_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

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

std::optional<Failure> PendingFile::write(const std::string &contents) {
    std::string templ = store_folder() + "/.certstore-XXXXXX";
    const int fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        return Failure{1, errno_text("cannot create a file in " + store_folder(), errno)};
    }
    temp_path_ = templ;
    std::unique_ptr<FILE, FileDeleter> file(fdopen(fd, "w"));
    if (!file) {
        const int error = errno;
        close(fd);
        return Failure{1, errno_text("cannot write " + temp_path_, error)};
    }
    if (std::optional<Failure> failure = set_owner_and_mode(file.get())) {
        return failure;
    }
    if (fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
        return Failure{1, errno_text("cannot write " + temp_path_, errno)};
    }
    if (fclose(file.release()) != 0) {
        return Failure{1, errno_text("cannot write " + temp_path_, errno)};
    }
    return std::nullopt;
}

std::optional<Failure> PendingFile::publish(const std::string &final_path) {
    if (link(temp_path_.c_str(), final_path.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return Failure{1, "'" + printable(final_path) +
                                  "' exists already; remove it first"};
        }
        return Failure{1, errno_text("cannot create " + printable(final_path), error)};
    }
    final_path_ = final_path;
    return std::nullopt;
}

void PendingFile::commit() {
    committed_ = true;
    if (!temp_path_.empty()) {
        unlink(temp_path_.c_str());
        temp_path_.clear();
    }
    sync_store_folder();
}

PendingFile::~PendingFile() {
    if (!committed_ && !final_path_.empty()) {
        unlink(final_path_.c_str());
    }
    if (!temp_path_.empty()) {
        unlink(temp_path_.c_str());
    }
}

}  // namespace certstore
