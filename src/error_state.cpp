// SPDX-License-Identifier: MIT
// The process-wide error state and the log-and-record step through which
// every failure of the library is reported.
#include "internal.h"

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
