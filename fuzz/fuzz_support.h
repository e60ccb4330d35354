// SPDX-License-Identifier: MIT
// What every fuzz target shares: the entry points, the invariant check and
// splitting an input into fields.
#ifndef CERTUTIL_FUZZ_SUPPORT_H
#define CERTUTIL_FUZZ_SUPPORT_H

#include "fn_deleter.h"
#include "harness/scratch_store.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Aborts (so that the fuzzer keeps the input) when an invariant is broken.
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                     \
        }                                                                                \
    } while (0)

namespace fuzzing {

// Drops the library's warnings (failures are expected on bad input), but
// aborts on a critical: the targets never pass NULL where the library
// checks for it, so a precondition report means a broken invariant.
inline void quiet_logs() {
    g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
            if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
                fprintf(stderr, "unexpected critical: %s\n", message);
                abort();
            }
        },
        nullptr);
}

// The input cut at every sep into fields, of which the first max_fields
// are kept.
inline std::vector<std::string> split(const uint8_t *data, size_t size, char sep,
                                      size_t max_fields) {
    std::vector<std::string> fields;
    const char *p = reinterpret_cast<const char *>(data);
    const char *const end = p + size;
    while (fields.size() < max_fields) {
        const char *stop =
            p == end ? nullptr
                     : static_cast<const char *>(memchr(p, sep, static_cast<size_t>(end - p)));
        fields.emplace_back(p, stop != nullptr ? stop : end);
        if (stop == nullptr) {
            break;
        }
        p = stop + 1;
    }
    return fields;
}

// The start of the targets that write the store: a private /etc with the
// store's folders (scratch_store.cpp), and the log handler.
inline void start_store_target() {
    scratch::enter_private_etc();
    scratch::make_store_dirs();
    quiet_logs();
}

template <auto Fn>
using Release = certutil::FnDeleter<Fn>;
using GCharPtr = std::unique_ptr<gchar, Release<g_free>>;
using GStrvPtr = std::unique_ptr<gchar *, Release<g_strfreev>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, Release<g_key_file_free>>;

}  // namespace fuzzing

#endif  // CERTUTIL_FUZZ_SUPPORT_H
