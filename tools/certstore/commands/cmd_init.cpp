// SPDX-License-Identifier: MIT
// certstore init: create the store's folders and files where missing.
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace certstore {
namespace {

// The owner and group of what init creates.
struct InitOptions {
    uid_t owner = geteuid();
    gid_t group = getegid();
};

// An image's account files are read up to this size.
constexpr std::size_t kMaxAccountFile = 4 << 20;

// Whether word is a decimal id.
std::optional<unsigned long> decimal_id(const std::string &word) {
    if (word.empty() || word.size() > 10 ||
        word.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long id = std::stoul(word);
    if (id >= 0xFFFFFFFFul) {  // (uid_t) -1 means "no change" to chown()
        return std::nullopt;
    }
    return id;
}

// The id of name in an account file of the image ("name:x:ID:..."), as the
// third field of its line: nothing where no line names it.
Result<std::optional<unsigned long>> id_in_account_file(const std::string &file,
                                                        const std::string &name) {
    std::string path;
    Failure failure{1, ""};
    if (!resolve_in_root(file, &path, &failure)) {
        return failure;
    }
    std::string data;
    int open_errno = 0;
    if (Status read =
            read_regular_file(path, kMaxAccountFile, &data, nullptr, &open_errno, O_NOFOLLOW);
        !read.ok()) {
        if (open_errno == ENOENT) {
            return std::optional<unsigned long>();
        }
        return read.failure();
    }
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string::npos) {
            end = data.size();
        }
        const std::string line = data.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        if (first == std::string::npos || line.compare(0, first, name) != 0 ||
            first != name.size()) {
            continue;
        }
        const std::size_t second = line.find(':', first + 1);
        const std::size_t third = second == std::string::npos ? second : line.find(':', second + 1);
        if (third == std::string::npos) {
            continue;
        }
        if (const std::optional<unsigned long> id =
                decimal_id(line.substr(second + 1, third - second - 1))) {
            return std::optional<unsigned long>(*id);
        }
    }
    return std::optional<unsigned long>();
}

// The id of the user (group) name: from the image's etc/passwd (etc/group)
// below another root, through the system's user database otherwise; a
// decimal number is the id itself.
Result<unsigned long> account_id(const std::string &name, bool group) {
    const char *what = group ? "group" : "user";
    const std::string file = group ? "/etc/group" : "/etc/passwd";
    if (const std::optional<unsigned long> id = decimal_id(name)) {
        return *id;
    }
    std::optional<unsigned long> found;
    if (store().below_root()) {
        Result<std::optional<unsigned long>> in_image = id_in_account_file(file, name);
        if (!in_image.ok()) {
            return in_image.failure();
        }
        found = in_image.value();
    } else {
        std::vector<char> buffer(1 << 16);
        int err = 0;
        if (group) {
            struct group entry {};
            struct group *result = nullptr;
            err = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
            if (result != nullptr) {
                found = result->gr_gid;
            }
        } else {
            struct passwd entry {};
            struct passwd *result = nullptr;
            err = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
            if (result != nullptr) {
                found = result->pw_uid;
            }
        }
        if (!found && err != 0 && err != ENOENT && err != ESRCH) {
            return system_failure(std::string("cannot look up the ") + what + " " + quoted(name),
                                  err);
        }
    }
    if (!found) {
        return fail(std::string("unknown ") + what + " " + quoted(name) +
                    (store().below_root()
                         ? " (not in " + quoted_path(store().from_device(file)) + ")"
                         : ""));
    }
    return *found;
}

// Whether this process may give files to owner and group, by chown(2)'s
// rule: root (or fakeroot, which says so) or CAP_CHOWN may give them to
// anyone, another user only to itself and its own groups.
bool may_give(uid_t owner, gid_t group) {
    if (geteuid() == 0) {
        return true;
    }
    if (owner == geteuid()) {
        const int count = getgroups(0, nullptr);
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
        groups.resize(static_cast<std::size_t>(
            std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        groups.push_back(getegid());
        if (std::find(groups.begin(), groups.end(), group) != groups.end()) {
            return true;
        }
    }
    gchar *text = nullptr;
    if (!g_file_get_contents("/proc/self/status", &text, nullptr, nullptr)) {
        return true;  // unknown: chown() tells
    }
    const std::string status(text);
    g_free(text);
    const std::string::size_type at = status.find("\nCapEff:\t");
    if (at == std::string::npos) {
        return true;
    }
    const unsigned long long effective = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return (effective & 1u) != 0;  // CAP_CHOWN
}

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string without_final_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Creates folder and its missing parents, each with kFolderMode whatever the
// umask and options' group, and syncs the parent of each one created.  The
// folders stay the running user's: the folder rule trusts no other owner.
// *created: whether the folder itself was missing.
Status make_folder(const std::string &folder, const InitOptions &options, bool *created) {
    *created = false;
    std::string::size_type next = 1;
    while (next != std::string::npos) {
        next = folder.find('/', next + 1);
        const std::string prefix = folder.substr(0, next);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return fail("cannot create " + printable(prefix) + ": it is not a folder");
            }
            continue;
        }
        if (mkdir(prefix.c_str(), kFolderMode) != 0 || chmod(prefix.c_str(), kFolderMode) != 0) {
            return fail("cannot create " + printable(prefix) + ": " + error_text(errno));
        }
        if (options.group != getegid() &&
            lchown(prefix.c_str(), static_cast<uid_t>(-1), options.group) != 0) {
            return fail("cannot set the group of " + printable(prefix) + ": " + error_text(errno));
        }
        if (Status synced = sync_folder(folder_of(prefix)); !synced.ok()) {
            return synced;
        }
        *created = prefix == folder;
    }
    return success();
}

int init(const InitOptions &options) {
    const std::string folders[] = {store().store_path, store().ca_path, store().crl_folder,
                                   store().conf_folder + "/"};
    std::vector<std::string> created;
    for (const std::string &folder : folders) {
        bool made = false;
        if (Status status = make_folder(without_final_slash(folder), options, &made);
            !status.ok()) {
            return report(status);
        }
        if (made) {
            created.push_back(folder);
        }
    }
    // The folders are there: from here on init works under the store lock.
    const Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    const struct {
        const char *path;
        std::string contents;
        const char *what;
    } files[] = {
        {store().registry.c_str(), std::string("[") + cert_util_get_cert_grp() + "]\n",
         "the registry"},
        {store().properties.c_str(), "", "the properties file"},
    };
    const FileOwner owner = {options.owner, options.group, kFileMode};
    for (const auto &file : files) {
        struct stat st {};
        if (lstat(file.path, &st) == 0) {
            continue;
        }
        if (Status written = write_file_durably(file.path, file.contents, owner, Publish::kCreate);
            !written.ok()) {
            return report(written);
        }
        created.push_back(std::string(file.path) + " (" + file.what + ")");
    }
    if (!created.empty()) {
        change_complete("init");
    }
    if (created.empty()) {
        printf("the store under %s is complete: nothing to create\n", store().cert_root.c_str());
    }
    for (const std::string &path : created) {
        printf("created %s\n", path.c_str());
    }
    return 0;
}

int run_init(const CommandLine &line) {
    InitOptions options;
    // Both names are looked up before anything is created.
    if (line.has("--owner")) {
        const Result<unsigned long> id = account_id(line.options.at("--owner"), false);
        if (!id.ok()) {
            return report(id);
        }
        options.owner = static_cast<uid_t>(id.value());
    }
    if (line.has("--group")) {
        const Result<unsigned long> id = account_id(line.options.at("--group"), true);
        if (!id.ok()) {
            return report(id);
        }
        options.group = static_cast<gid_t>(id.value());
    }
    // Nothing is created that the process could not then give away.
    if (!may_give(options.owner, options.group)) {
        return report(fail("cannot give the store to uid " + std::to_string(options.owner) +
                           " and gid " + std::to_string(options.group) + " as uid " +
                           std::to_string(geteuid()) + ": that needs root (or fakeroot)"));
    }
    return init(options);
}

}  // namespace

const Command kInitCommand = {
    "init",
    run_init,
    "init [--owner U] [--group G]",
    "create the store's missing folders and files",
    "Creates what the library needs but never creates itself, where it is\n"
    "missing: the store, CA, CRL and configuration folders under /etc/certs/,\n"
    "the registry holding only its group line, and an empty properties\n"
    "file.  An existing store is left as it is.\n"
    "\n"
    "  --owner U      the registry and the properties file that init creates\n"
    "                 belong to the user U (a name or a number), and so do the\n"
    "                 certificate files that later commands write (they take\n"
    "                 the registry's owner); with --root DIR the name is\n"
    "                 looked up in DIR/etc/passwd.  The folders stay the\n"
    "                 running user's\n"
    "  --group G      the same for the group, which the folders that init\n"
    "                 creates take too (DIR/etc/group)\n",
    {{"--owner", true}, {"--group", true}},
    0,
    false};

}  // namespace certstore
