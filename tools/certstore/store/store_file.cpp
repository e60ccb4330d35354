// SPDX-License-Identifier: MIT
// Files of the store: names derived from ids, and the tool's one durable
// write (temporary file, whole write, sync, rename or link, folder sync).
#include "store/store_file.h"

#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/journal.h"
#include "store/leftovers.h"
#include "store/store_context.h"
#include "store/store_lock.h"
#include "store/test_step.h"

#include "file_io.h"
#include "file_trust.h"
#include "path_walk.h"
#include "writer_protocol.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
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
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || (c == '.' && !first);
}

}  // namespace

FileOwner store_file_owner() {
    struct stat st {};
    if (stat(store().registry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return {st.st_uid, st.st_gid, st.st_mode & 0777};
    }
    if (stat(store_folder().c_str(), &st) == 0) {
        return {st.st_uid, st.st_gid, 0644};
    }
    return {geteuid(), getegid(), 0644};
}

std::string store_folder() {
    std::string folder = store().store_path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

Status sync_folder(const std::string &folder) {
    if (!certutil::sync_folder(folder)) {
        return system_failure("cannot sync " + printable(folder), errno);
    }
    return success();
}

namespace {

void temp_written() { test_step("temporary file written"); }

}  // namespace

namespace {

// The message of a failed durable write of path.
Failure write_failure(const std::string &path, Publish how, const certutil::WriteFailure &failed) {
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
    return system_failure(what, failed.errnum);
}

// "root", or "root or uid N" for a user other than root.
std::string trusted_owners(uid_t user) {
    return user == 0 ? "root" : "root or uid " + std::to_string(user);
}

// Why a walk was refused, for a message: what on the way another user
// could change.
std::string refusal_text(const certutil::WalkRefusal &refusal, uid_t user) {
    using certutil::WalkRefusal;
    const std::string link = "the symbolic link " + quoted_path(refusal.path);
    const std::string folder = "the folder " + quoted_path(refusal.path);
    switch (refusal.kind) {
    case WalkRefusal::kLinkOwner:
        return link + " is owned by uid " + std::to_string(refusal.owner) + ", not by " +
               trusted_owners(user);
    case WalkRefusal::kLinkNames:
        return link + " has " + std::to_string(refusal.names) +
               " names in a folder that others can write";
    case WalkRefusal::kLinkClimbs:
        return link + " climbs with '..' out of a folder that others can write";
    case WalkRefusal::kFolderOwner:
        return folder + " is owned by uid " + std::to_string(refusal.owner) + ", not by " +
               trusted_owners(user);
    case WalkRefusal::kFolderOpen: {
        char mode[8];
        g_snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(refusal.mode));
        return folder + " can be written by others (mode " + mode + ")";
    }
    }
    return folder + " is not trusted";
}

}  // namespace

Status write_file_durably(const std::string &path, const std::string &contents,
                          const FileOwner &owner, Publish how) {
    certutil::WriteFailure failed;
    if (certutil::write_file_durably(path, contents.data(), contents.size(), owner, how,
                                     kTempPrefix, kTempSuffix, temp_written, &failed)) {
        return success();
    }
    return write_failure(path, how, failed);
}

namespace {

// The certificate root, then the store's own folders, each with its name
// for messages.
std::vector<std::pair<std::string, const char *>> store_folders() {
    const std::string mgmt = folder_of(store_folder());
    return {
        {folder_of(mgmt), "the certificate root"},
        {mgmt, "the folder"},
        {store_folder(), "the store folder"},
        {folder_of(store().properties), "the configuration folder"},
        {folder_of(store().crl_file), "the CRL folder"},
        {folder_of(store().ca_path), "the CA folder"},
    };
}

}  // namespace

Status check_store_folders() {
    const std::vector<std::pair<std::string, const char *>> folders = store_folders();
    const uid_t user = geteuid();
    for (const auto &[folder, label] : folders) {
        certutil::UniqueFd fd;
        certutil::WalkRefusal refusal;
        const certutil::Walk walked =
            certutil::open_folder_walked(folder, {user, true}, &fd, &refusal);
        // The walk lets a sticky folder pass (a tmpfs's root on the way),
        // but in one of the store's own folders anyone could still add a
        // name: a CA that every OpenSSL client of the CA folder trusts, a
        // CRL file, a journal, a lock.  Only the certificate root, which
        // holds none of the tool's files, may be such a folder.
        struct stat st {};
        if (walked == certutil::Walk::kOk && folder != folders[0].first &&
            fstat(fd.get(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refusal = {certutil::WalkRefusal::kFolderOpen, folder, st.st_uid, 0,
                       static_cast<mode_t>(st.st_mode & 07777)};
        } else if (walked != certutil::Walk::kRefused) {
            // A folder that is missing or no folder is for the command to
            // report where it needs it.
            continue;
        }
        return fail(std::string("refusing ") + label + " " + quoted_path(folder) + ": " +
                    refusal_text(refusal, user) + "; another user could change what it holds");
    }
    return success();
}

Status write_output_file(const std::string &path, const std::string &contents) {
    const std::string folder = folder_of(path);
    const std::string name = base_name_of(path);
    if (name.empty() || name == "." || name == "..") {
        return fail(quoted_path(path) + " names a folder, not a file");
    }
    // The folder is walked on descriptors: a link on the way is followed
    // only where no other user could have planted it, and the write then
    // acts on the folder's descriptor, so that a link put in place of a
    // folder on the way meanwhile leads nowhere.
    const uid_t user = geteuid();
    certutil::UniqueFd walked;
    certutil::WalkRefusal refusal;
    switch (certutil::open_folder_walked(folder, {user, false}, &walked, &refusal)) {
    case certutil::Walk::kOk:
        break;
    case certutil::Walk::kRefused:
        return fail("refusing the output file " + quoted_path(path) + ": " +
                    refusal_text(refusal, user) + "; another user could lead the write elsewhere");
    case certutil::Walk::kFailed:
        return system_failure("cannot open the folder " + printable(folder), errno);
    }
    const certutil::UniqueFd dir(openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return system_failure("cannot open the folder " + printable(folder), errno);
    }
    // The store's own folders hold only what certstore and the library
    // write there, each under its lock: an output file there would replace
    // the registry, a certificate, the CRL file or the journal, or add a
    // name to the CA folder that OpenSSL clients trust.
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
        return system_failure("cannot examine the folder " + printable(folder), errno);
    }
    const std::vector<std::pair<std::string, const char *>> folders = store_folders();
    for (auto own = folders.begin() + 1; own != folders.end(); ++own) {
        if (certutil::naming_of(dir.get(), own->first.c_str(), certutil::Lookup::kFollow) ==
            certutil::Naming::kSame) {
            return fail("refusing the output file " + quoted_path(path) + ": it lies in " +
                        own->second + " " + quoted_path(own->first) +
                        ", whose files are the store's own");
        }
    }
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return fail(quoted_path(path) +
                        " is a symbolic link: not written through it (remove it "
                        "or name another file)");
        }
        if (!S_ISREG(st.st_mode)) {
            return fail(quoted_path(path) + " exists and is not a regular file");
        }
    } else if (errno != ENOENT) {
        return system_failure("cannot examine " + printable(path), errno);
    }
    // The rename replaces whatever name is there by then, a link planted
    // meanwhile included: nothing is ever written through one.
    certutil::WriteFailure failed;
    if (certutil::write_file_durably_at(dir.get(), folder, name, contents.data(), contents.size(),
                                        {geteuid(), getegid(), 0644}, Publish::kReplace,
                                        kTempPrefix, kTempSuffix, temp_written, &failed)) {
        return success();
    }
    return write_failure(path, Publish::kReplace, failed);
}

Status remove_file_durably(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return system_failure("cannot remove " + printable(path), errno);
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
        // An absolute name is the device's, also below another root.
        const std::string prefix = store().on_device(store_folder()) + "/";
        if (file_name.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        base = file_name.substr(prefix.size());
    }
    return !base.empty() && base != "." && base != ".." && base.find('/') == std::string::npos;
}

std::string registered_path(const std::string &file_name) {
    if (!file_name.empty() && file_name[0] == '/') {
        return store().from_device(file_name);
    }
    return store_folder() + "/" + file_name;
}

bool is_store_own_file(const std::string &path) {
    const std::string name = base_name_of(path);
    if (is_temp_name(name) || is_old_temp_name(name) || is_library_temp_name(name)) {
        return true;
    }
    // Whatever folder it is named in, a file of one of the store's own
    // names is never a certificate's to remove: a crafted entry or journal
    // may point at a copy or a link of it.
    for (const std::string &own :
         {store().registry, store().properties, store().install_ca_certificates}) {
        if (name == base_name_of(own)) {
            return true;
        }
    }
    const std::string registry = store().registry;
    const std::string properties = store().properties;
    for (const std::string &own :
         {registry, properties, certutil::writer_lock_name(registry),
          certutil::writer_lock_name(properties), store().install_ca_certificates, journal_path(),
          lock_path(), crl_record_path()}) {
        if (path == own) {
            return true;
        }
    }
    return false;
}

}  // namespace certstore
