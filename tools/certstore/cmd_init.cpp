// SPDX-License-Identifier: MIT
// certstore init: create the store's folders and files where missing.
#include "certstore.h"
#include "transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

// Creates whichever of the store's folders and starting files are missing and leaves existing ones
// as they are. init() first walks four folder paths through make_folder(), then takes the
// exclusive store lock and writes the registry and the properties file. The folders have to come
// first, as the lock is taken only once they are there. What was made is collected in one list,
// which decides whether a change is announced and what is printed. A run that stopped half-way can
// be repeated, since finished parts are skipped.
struct InitOptions {};

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// A lone "/" keeps its slash because the loop stops at length one; "/a/b//" becomes "/a/b".
// make_folder() needs this form: given "/a/b/", its last prefix would name the folder made one
// pass earlier, and *created would stay false.
std::string without_final_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Creates folder and its missing parents, each with kFolderMode whatever the
// umask, and syncs the parent of each one created.  *created: whether the
// folder itself was missing.
Status make_folder(const std::string &folder, bool *created) {
    *created = false;
    std::string::size_type next = 1;
    while (next != std::string::npos) {
        // Each pass ends at the next slash, so "/a/bc/d" is tried as "/a", "/a/bc" and "/a/bc/d".
        // At npos, substr() takes the whole path and the loop ends.
        next = folder.find('/', next + 1);
        const std::string prefix = folder.substr(0, next);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return Failure{1, "cannot create " + printable(prefix) + ": it is not a folder"};
            }
            continue;
        }
        // mkdir() masks its mode with the umask (0755 under 077 gives 0700), so chmod() sets the
        // full mode afterwards.
        if (mkdir(prefix.c_str(), kFolderMode) != 0 ||
            chmod(prefix.c_str(), kFolderMode) != 0) {
            return Failure{1, "cannot create " + printable(prefix) + ": " + error_text(errno)};
        }
        if (Status synced = sync_folder(prefix.substr(0, prefix.rfind('/'))); !synced.ok()) {
            return synced;
        }
        *created = prefix == folder;
    }
    return success();
}

int init(const InitOptions &) {
    const std::string folders[] = {store().store_path, store().ca_path, store().crl_folder,
                                   store().conf_folder + "/"};
    std::vector<std::string> created;
    for (const std::string &folder : folders) {
        bool made = false;
        if (Status status = make_folder(without_final_slash(folder), &made); !status.ok()) {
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
        {store().registry.c_str(),
         std::string("[") + cert_util_get_cert_grp() + "]\n", "the registry"},
        {store().properties.c_str(), "", "the properties file"},
    };
    const FileOwner owner = {geteuid(), getegid(), kFileMode};
    for (const auto &file : files) {
        struct stat st {};
        // lstat() does not follow links, so even a dangling symbolic link counts as present and is
        // left alone.
        if (lstat(file.path, &st) == 0) {
            continue;
        }
        if (Status written = write_file_durably(file.path, file.contents, owner,
                                                Publish::kCreate);
            !written.ok()) {
            return report(written);
        }
        created.push_back(std::string(file.path) + " (" + file.what + ")");
    }
    if (!created.empty()) {
        change_complete("init");
    }
    if (created.empty()) {
        printf("the store under %s is complete: nothing to create\n",
               store().cert_root.c_str());
    }
    for (const std::string &path : created) {
        printf("created %s\n", path.c_str());
    }
    return 0;
}

int run_init(const CommandLine &) { return init(InitOptions{}); }

}  // namespace

const Command kInitCommand = {
    "init", run_init, "init", "create the store's missing folders and files",
    "Creates what the library needs but never creates itself, where it is\n"
    "missing: the store, CA, CRL and configuration folders under /etc/certs/,\n"
    "the registry holding only its group line, and an empty properties\n"
    "file.  An existing store is left as it is.\n",
    {}, 0, false};

}  // namespace certstore
