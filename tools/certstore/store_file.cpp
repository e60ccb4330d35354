// SPDX-License-Identifier: MIT
// Files of the store: names derived from ids, and the tool's one durable
// write (temporary file, whole write, sync, rename or link, folder sync).
#include "certstore.h"
#include "leftovers.h"
#include "store_lock.h"
#include "test_step.h"

#include "file_io.h"
#include "writer_protocol.h"

#include "cert_util.h"

#include <errno.h>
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
    if (!certutil::sync_folder(folder)) {
        return Failure{1, error_text("cannot sync " + printable(folder), errno)};
    }
    return success();
}

namespace {

void temp_written() { test_step("temporary file written"); }

}  // namespace

Status write_file_durably(const std::string &path, const std::string &contents,
                          const FileOwner &owner, Publish how) {
    certutil::WriteFailure failed;
    if (certutil::write_file_durably(path, contents.data(), contents.size(), owner, how,
                                     kTempPrefix, temp_written, &failed)) {
        return success();
    }
    std::string what;
    switch (failed.step) {
    case certutil::WriteStep::kCreateTemp:
        what = "cannot create a file in " + printable(folder_of(path));
        break;
    case certutil::WriteStep::kOwn:
        what = "cannot set the owner and mode of " + printable(path);
        break;
    case certutil::WriteStep::kPublish:
        what = (how == Publish::kCreate ? "cannot create " : "cannot write ") + printable(path);
        break;
    case certutil::WriteStep::kSyncFolder:
        what = "cannot sync " + printable(folder_of(path));
        break;
    case certutil::WriteStep::kWrite:
    case certutil::WriteStep::kNone:
        what = "cannot write " + printable(path);
        break;
    }
    return Failure{1, error_text(what, failed.errnum)};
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
        return Failure{1, error_text("cannot examine " + printable(path), errno)};
    }
    // The rename replaces whatever name is at path by then, a link planted
    // meanwhile included: nothing is ever written through one.
    return write_file_durably(path, contents, {geteuid(), getegid(), 0644}, Publish::kReplace);
}

Status remove_file_durably(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Failure{1, error_text("cannot remove " + printable(path), errno)};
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

bool is_store_own_file(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (is_temp_name(name) || is_library_temp_name(name)) {
        return true;
    }
    // Whatever folder it is named in, a file of one of the store's own
    // names is never a certificate's to remove: a crafted entry or journal
    // may point at a copy or a link of it.
    for (const char *own : {cert_util_get_cert_conf_full(), cert_util_get_properties_conf_full(),
                            cert_util_get_install_ca_certificates_full()}) {
        const char *base = strrchr(own, '/');
        if (name == (base != nullptr ? base + 1 : own)) {
            return true;
        }
    }
    const std::string registry = cert_util_get_cert_conf_full();
    const std::string properties = cert_util_get_properties_conf_full();
    for (const std::string &own :
         {registry, properties, certutil::writer_lock_name(registry),
          certutil::writer_lock_name(properties),
          std::string(cert_util_get_install_ca_certificates_full()), journal_path(),
          lock_path(), crl_record_path()}) {
        if (path == own) {
            return true;
        }
    }
    return false;
}

}  // namespace certstore
