// SPDX-License-Identifier: MIT
// Filesystem helpers: owner, group and mode of a file; target directories under the certificate root.
#include "internal.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace certutil;

namespace {

// ---- Ownership and mode ----------------------------------------------------

// Each name lookup gets a buffer of this size; an entry that does not fit
// fails the lookup (ERANGE), with no retry.
constexpr size_t kLookupBufferSize = 1024;

// The text of an error number, from the XSI strerror_r into 256 bytes.
using ErrorText = SystemErrorText<256>;

void report_ownership_failure(const char *reason) noexcept {
    log_and_record(CERT_UTIL_ERROR, "Failed to set file ownership: %s",
                   reason);
}

// A lookup that found nothing: rc is the lookup's error number, 0 when the
// name simply has no entry (errno then says nothing useful).
void report_lookup_failure(const char *kind, const char *name,
                           int rc) noexcept {
    if (rc != 0) {
        report_ownership_failure(ErrorText(rc).text);
        return;
    }
    GCharPtr reason(g_strdup_printf("no such %s '%s'", kind, name));
    report_ownership_failure(reason.get());
}

GCharPtr new_lookup_buffer() noexcept {
    return GCharPtr(static_cast<gchar *>(g_malloc(kLookupBufferSize)));
}

// Gives the file behind the stream the owner usr and the group grp.
int set_file_owner(FILE *file, const char *usr, const char *grp) noexcept {
    GCharPtr user_buffer = new_lookup_buffer();
    struct passwd user_entry {};
    struct passwd *user = nullptr;
    int rc = getpwnam_r(usr, &user_entry, user_buffer.get(), kLookupBufferSize,
                        &user);
    if (user == nullptr) {
        report_lookup_failure("user", usr, rc);
        return 1;
    }

    GCharPtr group_buffer = new_lookup_buffer();
    struct group group_entry {};
    struct group *group = nullptr;
    rc = getgrnam_r(grp, &group_entry, group_buffer.get(), kLookupBufferSize,
                    &group);
    if (group == nullptr) {
        report_lookup_failure("group", grp, rc);
        return 1;
    }

    if (fchown(fileno(file), user->pw_uid, group->gr_gid) < 0) {
        report_ownership_failure(ErrorText(errno).text);
        return 1;
    }
    return 0;
}

// ---- Target directories ----------------------------------------------------

// True when path names something below the certificate root: relative, and
// without a ".." component that would climb out of it.
bool stays_below_root(const char *path) noexcept {
    if (path[0] == '/') {
        return false;
    }
    const char *component = path;
    for (;;) {
        const char *slash = strchr(component, '/');
        const size_t length =
            slash != nullptr ? static_cast<size_t>(slash - component)
                             : strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return false;
        }
        if (slash == nullptr) {
            return true;
        }
        component = slash + 1;
    }
}

// The full path of a target directory, or null (reported) when path would
// lead outside the certificate root.
GCharPtr target_full_path(const char *path) noexcept {
    const char *root = cert_util_get_cert_root_path();
    if (!stays_below_root(path)) {
        log_and_record(CERT_UTIL_ERROR,
                       "Refusing target path '%s': it must be relative to "
                       "'%s' and hold no '..' component",
                       path, root);
        return nullptr;
    }
    return GCharPtr(g_strconcat(root, path, nullptr));
}

// How many parents the removal of a target walks up at most.
constexpr int kParentLevels = 3;

}  // namespace

CU_API int cert_util_set_own_mode(FILE *file, const char *usr, const char *grp,
                                  mode_t mode) noexcept {
    CU_RETURN_VAL_IF_FAIL(file != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(usr != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(grp != NULL, 1);

    // On failure the mode stays as it is; the report is made.
    if (set_file_owner(file, usr, grp) != 0) {
        return 1;
    }
    if (fchmod(fileno(file), mode) < 0) {
        log_and_record(CERT_UTIL_ERROR, "Failed to set file access mode: %s",
                       ErrorText(errno).text);
        return 1;
    }
    return 0;
}

CU_API int cert_util_add_target_dir(const char *path, uid_t owner,
                                    gid_t group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    if (g_mkdir_with_parents(full.get(), 0755) != 0) {
        log_and_record(CERT_UTIL_ERROR, "%s when mkdir '%s'", strerror(errno),
                       full.get());
        return 1;
    }
    // Only the target changes hands; new parents keep the caller's owner.
    if (chown(full.get(), owner, group) != 0) {
        log_and_record(CERT_UTIL_ERROR, "%s when chown %d:%d %s",
                       strerror(errno), static_cast<int>(owner),
                       static_cast<int>(group), full.get());
        return 1;
    }
    return 0;
}

CU_API int cert_util_target_dir_exists(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 0);
    GCharPtr full = target_full_path(path);
    if (!full || !g_file_test(full.get(), G_FILE_TEST_EXISTS)) {
        return 0;
    }
    return g_file_test(full.get(), G_FILE_TEST_IS_DIR) ? 1 : 0;
}

CU_API int cert_util_target_dir_get_owner(const char *path, uid_t *user,
                                          gid_t *group) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(user != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(group != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    struct stat st {};
    if (stat(full.get(), &st) != 0) {
        // %m takes its text from the errno that stat left.
        log_and_record(CERT_UTIL_ERROR,
                       "Failed to get file stats on '%s': %m\n", full.get());
        return 1;
    }
    *user = st.st_uid;
    *group = st.st_gid;
    return 0;
}

CU_API int cert_util_rm_target_dir(const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(path != NULL, 1);
    GCharPtr full = target_full_path(path);
    if (!full) {
        return 1;
    }
    // A target that does not exist is no failure; its parents are still
    // tidied up.
    if (rmdir(full.get()) != 0 && errno != ENOENT) {
        log_and_record(CERT_UTIL_ERROR, "%s when rmdir '%s'", strerror(errno),
                       full.get());
        return 1;
    }
    // Remove the parents that are left empty, stopping at the first one that
    // still holds something.  The full path begins with three slashes, so
    // each cut finds one.
    for (int level = 0; level < kParentLevels; ++level) {
        *strrchr(full.get(), '/') = '\0';
        if (rmdir(full.get()) == 0) {
            continue;
        }
        if (errno == ENOTEMPTY) {
            return 0;
        }
        log_and_record(CERT_UTIL_ERROR, "'%s' when rmdir '%s'",
                       strerror(errno), full.get());
        return 1;
    }
    return 0;
}
