// SPDX-License-Identifier: MIT
// Text helpers: subject-field limits, PEM body extraction, removal of one character.
#include "internal.h"

#include <string.h>

namespace {

struct SubjectField {
    const char *name;      // as the messages name it
    int limit;             // largest length allowed, in characters
    const char *too_long;  // log format: the log prefix, then the limit
};

// In the order of the arguments of cert_util_validate_dn.
constexpr SubjectField kSubjectFields[] = {
    {"State or province", 128, "%sState or province must not exceed %d characters"},
    {"Locality", 128, "%sLocality must not exceed %d characters"},
    {"Organization", 64, "%sOrganization must not exceed %d characters"},
    {"Organizational Unit", 64, "%sOrganizational Unit must not exceed %d characters"},
    {"Common Name", 64, "%sCommon Name must not exceed %d characters"},
};

// Bytes that a PEM body loses: spaces and line feeds.
bool dropped_from_body(char c) noexcept { return c == ' ' || c == '\n'; }

}  // namespace

CU_API int cert_util_validate_dn(const char *st, const char *l, const char *o, const char *ou,
                                 const char *cn) noexcept {
    const char *const values[] = {st, l, o, ou, cn};
    static_assert(G_N_ELEMENTS(values) == G_N_ELEMENTS(kSubjectFields));
    for (size_t i = 0; i < G_N_ELEMENTS(values); ++i) {
        const char *value = values[i];
        const SubjectField &field = kSubjectFields[i];
        if (value == nullptr) {
            continue;
        }
        // Characters can only be counted in valid UTF-8: a truncated
        // sequence at the end would make the count step over the NUL.
        if (!g_utf8_validate(value, -1, nullptr)) {
            CU_LOG_ONLY("%s%s must be valid UTF-8", field.name);
            return 1;
        }
        if (g_utf8_strlen(value, -1) > field.limit) {
            CU_LOG_ONLY(field.too_long, field.limit);
            return 1;
        }
    }
    return 0;
}

CU_API char *cert_util_remove_pem_headers(const char *contents, const char *begin,
                                          const char *end) noexcept {
    CU_RETURN_VAL_IF_FAIL(contents != NULL, nullptr);
    CU_RETURN_VAL_IF_FAIL(begin != NULL, nullptr);
    CU_RETURN_VAL_IF_FAIL(end != NULL, nullptr);

    const char *begin_marker = strstr(contents, begin);
    if (begin_marker == nullptr) {
        return nullptr;
    }
    // The end marker is searched from the start of the begin marker, so an
    // end text inside the begin marker counts (and gives an empty body).
    const char *end_marker = strstr(begin_marker, end);
    if (end_marker == nullptr) {
        return nullptr;
    }
    const char *body = begin_marker + strlen(begin);
    if (end_marker <= body) {
        return g_strdup("");
    }

    size_t kept = 0;
    for (const char *p = body; p < end_marker; ++p) {
        if (!dropped_from_body(*p)) {
            ++kept;
        }
    }
    char *out = static_cast<char *>(g_malloc(kept + 1));
    char *dst = out;
    for (const char *p = body; p < end_marker; ++p) {
        if (!dropped_from_body(*p)) {
            *dst++ = *p;
        }
    }
    *dst = '\0';
    return out;
}

CU_API char *cert_util_remove_character(const char *contents, char c) noexcept {
    CU_RETURN_VAL_IF_FAIL(contents != NULL, nullptr);
    // Sized for the whole input; the zero fill terminates the copy.
    char *out = static_cast<char *>(g_malloc0(strlen(contents) + 1));
    char *dst = out;
    for (const char *p = contents; *p != '\0'; ++p) {
        if (*p != c) {
            *dst++ = *p;
        }
    }
    return out;
}
