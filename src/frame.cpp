// SPDX-License-Identifier: MIT
// Library frame: the error state, the fixed locations and names of the
// store, and the shared helper for writing a key file back.  The service
// lock is in lock.cpp.
#include "internal.h"
#include "platform/platform.h"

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

// ---- Shared helpers for updating key files -----------------------------------

namespace certutil {

namespace {

// GLib reads a key "Encoding" of a key file's first group as the file's
// character set and refuses to load the whole file unless its value, as
// written, is "UTF-8" (in any case).  That is the one way in which a key
// file that GLib itself wrote fails to load again, so checking the first
// group is enough to know that the file will load back; it costs far less
// than loading the new contents again.  Reports the refusal.
bool loads_back(GKeyFile *key_file, const char *path) noexcept {
    GCharPtr first(g_key_file_get_start_group(key_file));
    if (!first) {
        return true;
    }
    GCharPtr encoding(
        g_key_file_get_value(key_file, first.get(), "Encoding", nullptr));
    if (!encoding || g_ascii_strcasecmp(encoding.get(), "UTF-8") == 0) {
        return true;
    }
    log_and_record(CERT_UTIL_ERROR,
                   "Refusing to save '%s': the key 'Encoding' of its first "
                   "group '%s' would make the file unreadable",
                   path, first.get());
    return false;
}

}  // namespace

bool save_key_file(GKeyFile *key_file, const char *path) noexcept {
    if (!loads_back(key_file, path)) {
        return false;
    }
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
