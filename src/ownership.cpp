// SPDX-License-Identifier: MIT
// Owner, group and access mode of a file that the caller holds open.
#include "internal.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace certutil;

namespace {

// Each name lookup gets a buffer of this size; an entry that does not fit
// fails the lookup (ERANGE), with no retry.
constexpr size_t kLookupBufferSize = 1024;

// The text of an error number, from the XSI strerror_r into 256 bytes.
using ErrorText = SystemErrorText<256>;

void report_ownership_failure(const char *reason) noexcept {
    log_and_record(CERT_UTIL_ERROR, "Failed to set file ownership: %s", reason);
}

// A lookup that found nothing: rc is the lookup's error number, 0 when the
// name simply has no entry (errno then says nothing useful).
void report_lookup_failure(const char *kind, const char *name, int rc) noexcept {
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
    int rc = getpwnam_r(usr, &user_entry, user_buffer.get(), kLookupBufferSize, &user);
    if (user == nullptr) {
        report_lookup_failure("user", usr, rc);
        return 1;
    }

    GCharPtr group_buffer = new_lookup_buffer();
    struct group group_entry {};
    struct group *group = nullptr;
    rc = getgrnam_r(grp, &group_entry, group_buffer.get(), kLookupBufferSize, &group);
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
