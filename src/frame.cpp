// SPDX-License-Identifier: MIT
// Library frame: the error state, the fixed locations and names of the
// store, the service lock, and the shared helpers for updating a key file.
#include "internal.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

namespace certutil {
namespace {

// The process-wide error state.  One mutex guards both fields so that a
// record, a clear and a read never see one without the other, and so that
// "record only if nothing is recorded" is one step.
std::mutex g_error_mutex;
int g_error_code = CERT_UTIL_OK;
char *g_error_message = nullptr;

// Stores code and message, releasing any stored message.  Caller holds the
// mutex.
void store_error_locked(int code, char *message) noexcept {
    // Recording the stored message again only changes the code: freeing it
    // first would leave the state pointing at freed memory.
    if (message != g_error_message) {
        g_free(g_error_message);
    }
    g_error_message = message;
    g_error_code = code;
}

}  // namespace

void log_and_record(int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *message = g_strdup_vprintf(format, args);
    va_end(args);

    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", kLogPrefix, message);

    std::lock_guard<std::mutex> guard(g_error_mutex);
    if (g_error_code == CERT_UTIL_OK) {
        store_error_locked(code, message);
    } else {
        g_free(message);
    }
}

#if defined(__GLIBC__)
// A C++ build on glibc sees the GNU strerror_r (g++ defines _GNU_SOURCE);
// this is glibc's XSI strerror_r under its own name.
extern "C" int __xpg_strerror_r(int errnum, char *buffer, size_t size) noexcept;
#endif

void xsi_strerror(int errnum, char *buffer, size_t size) noexcept {
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
#if defined(__GLIBC__)
    (void)__xpg_strerror_r(errnum, buffer, size);
#else
    (void)strerror_r(errnum, buffer, size);
#endif
    buffer[size - 1] = '\0';
}

}  // namespace certutil

using namespace certutil;

// ---- Error state ----------------------------------------------------------

CU_API void cert_util_clear_error(void) noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    store_error_locked(CERT_UTIL_OK, nullptr);
}

CU_API void cert_util_error_code_msg(int err_code, char *err_msg) noexcept {
    CU_RETURN_IF_FAIL(err_code != CERT_UTIL_OK);
    CU_RETURN_IF_FAIL(err_msg != NULL);
    std::lock_guard<std::mutex> guard(g_error_mutex);
    store_error_locked(err_code, err_msg);
}

CU_API int cert_util_error_code(void) noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    return g_error_code;
}

CU_API const char *cert_util_error_msg(void) noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    return g_error_message;
}

// ---- Fixed locations and names ---------------------------------------------

CU_API const char *cert_util_get_cert_root_path(void) noexcept {
    return "/etc/certs/";
}
CU_API const char *cert_util_get_store_path(void) noexcept {
    return "/etc/certs/mgmt/store/";
}
CU_API const char *cert_util_get_ca_path(void) noexcept {
    return "/etc/certs/mgmt/ca/";
}
// The CRL pair is the other way round from the rest: _full is the folder,
// _path the file.  Callers depend on it.
CU_API const char *cert_util_get_global_crl_full(void) noexcept {
    return "/etc/certs/mgmt/crl/";
}
CU_API const char *cert_util_get_global_crl_path(void) noexcept {
    return "/etc/certs/mgmt/crl/crl.pem";
}
CU_API const char *cert_util_get_cert_conf_full(void) noexcept {
    return "/etc/certs/mgmt/store/certificates.conf";
}
CU_API const char *cert_util_get_properties_conf_full(void) noexcept {
    return "/etc/certs/mgmt/conf/properties.conf";
}
CU_API const char *cert_util_get_cert_set_conf_full(void) noexcept {
    return "/etc/certs/mgmt/conf/certificate_set.conf";
}
CU_API const char *cert_util_get_install_ca_certificates_full(void) noexcept {
    return "/etc/certs/mgmt/store/install_ca_certificates";
}
CU_API const char *cert_util_get_digicert_full(void) noexcept {
    return "/usr/share/ca-certificates/digicert";
}
CU_API const char *cert_util_get_verisign_full(void) noexcept {
    return "/usr/share/ca-certificates/verisign";
}
CU_API const char *cert_util_get_globalsign_full(void) noexcept {
    return "/usr/share/ca-certificates/globalsign";
}
CU_API const char *cert_util_get_entrust_full(void) noexcept {
    return "/usr/share/ca-certificates/entrust";
}
CU_API const char *cert_util_use_cert(void) noexcept { return "mgmt/store"; }
CU_API const char *cert_util_use_ca(void) noexcept { return "mgmt/ca"; }
CU_API const char *cert_util_get_cert_grp(void) noexcept {
    return "Certificates";
}
CU_API const char *cert_util_type_cert(void) noexcept { return "cert"; }
CU_API const char *cert_util_type_ca(void) noexcept { return "ca"; }
// Decimal 750, not octal.
CU_API int cert_util_get_app_perm(void) noexcept { return 750; }

// ---- Service lock ------------------------------------------------------------

namespace certutil {
namespace {

// Whether the open file fd is the file that path names now: the service
// lock and the update lock both check it after a wait.
bool same_file(int fd, const char *path) noexcept {
    struct stat by_fd {};
    struct stat by_path {};
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) {
        return false;
    }
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

constexpr int kLockAttempts = 32;

// The system's text for errnum, as the lock's messages give it.
using ErrorText = SystemErrorText<512>;

// Opens path for the service lock: read only, never created.  Logs a
// failure.
UniqueFd open_service_file(const char *path) noexcept {
    UniqueFd fd(path != nullptr ? open(path, O_RDONLY) : -1);
    if (!fd) {
        const int errnum = path != nullptr ? errno : EFAULT;
        CU_LOG_ONLY("%sFailed to open certificate service file '%s': %s\n",
                    path != nullptr ? path : "(null)",
                    ErrorText(errnum).text);
    }
    return fd;
}

}  // namespace
}  // namespace certutil

CU_API int cert_util_lock(int *fd, const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(fd != NULL, 1);
    UniqueFd descriptor = open_service_file(path);
    if (!descriptor) {
        return 1;
    }
    for (int attempts = kLockAttempts; attempts > 0; --attempts) {
        if (flock(descriptor.get(), LOCK_EX | LOCK_NB) == 0) {
            // A holder before us may have replaced the file by a rename
            // while we waited: then our lock is on a file that nobody else
            // will look at.  Lock the file that path names now instead.
            if (same_file(descriptor.get(), path)) {
                *fd = descriptor.release();
                return 0;
            }
            descriptor = open_service_file(path);
            if (!descriptor) {
                return 1;
            }
            continue;
        }
        const int errnum = errno;
        if (errnum != EINTR && errnum != EAGAIN && errnum != EACCES) {
            CU_LOG_ONLY("%sFailed to acquire certificate service lock: %s\n",
                        ErrorText(errnum).text);
            return 1;
        }
        sleep(1);
    }
    CU_LOG_ONLY("%sFailed to acquire certificate service lock: time out\n");
    return 1;
}

CU_API void cert_util_unlock(int fd) noexcept {
    CU_RETURN_IF_FAIL(fd >= 0);
    if (flock(fd, LOCK_UN) == -1) {
        CU_LOG_ONLY("%sFailed to unlock certificate service lock: %s\n",
                    ErrorText(errno).text);
    }
    if (close(fd) != 0) {
        CU_LOG_ONLY("%sFailed to close certificate service lock file: %s\n",
                    ErrorText(errno).text);
    }
}

// ---- Shared helpers for updating key files -----------------------------------

namespace certutil {
namespace {

// How long an update waits for another update of the same file.  An update
// holds the lock only for one load, change and synced write.
constexpr long kUpdateLockWaitMs = 30000;

void pause_ms(long ms) noexcept {
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool take_update_lock(const char *path, UpdateLock *lock) noexcept {
    lock->fd_.reset();
    long waited_ms = 0;
    long step_ms = 1;
    for (;;) {
        UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            // Missing or not writable: nothing to serialise; the caller's
            // own load or write reports it.
            return true;
        }
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        // Wait in short steps so that the wait stays bounded.
        for (;;) {
            if (fcntl(fd.get(), F_OFD_SETLK, &request) == 0) {
                break;
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                // Locking not supported here: go on without it.
                return true;
            }
            if (waited_ms >= kUpdateLockWaitMs) {
                log_and_record(CERT_UTIL_ERROR,
                               "Timed out waiting for another update of '%s'",
                               path);
                return false;
            }
            pause_ms(step_ms);
            waited_ms += step_ms;
            step_ms = step_ms < 64 ? step_ms * 2 : 64;
        }
        // The holder before us may have replaced the file by a rename: the
        // lock is only worth something on the file that path names now.
        if (same_file(fd.get(), path)) {
            lock->fd_ = std::move(fd);
            return true;
        }
    }
}

bool save_key_file(GKeyFile *key_file, const char *path) noexcept {
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    ErrorSlot error;
    if (!confutils_set_file_contents_with_sync(path, data.get(), length,
                                               error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to save '%s': %s", path,
                       error.message());
        return false;
    }
    return true;
}

}  // namespace certutil
