// SPDX-License-Identifier: MIT
// The process-wide error state and the log-and-record step through which
// every failure of the core is reported.
#include "core_internal.h"
#include "store_core.h"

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

void clear_error() noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    store_error_locked(CERT_UTIL_OK, nullptr);
}

void set_error(int code, char *message) noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    store_error_locked(code, message);
}

int error_code() noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    return g_error_code;
}

const char *error_message() noexcept {
    std::lock_guard<std::mutex> guard(g_error_mutex);
    return g_error_message;
}

}  // namespace certutil
