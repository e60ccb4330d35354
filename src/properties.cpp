// SPDX-License-Identifier: MIT
// Certificate properties: the exported calls of storing, removing and
// reading records, which the store core does on the fixed properties file.
#include "internal.h"
#include "store_core.h"

using namespace certutil;

// Expands, in record order, to the parameters of the exported functions
// that carry the keys' names.
#define CU_PROPERTY_ARGUMENT(name) name,

// Unlike the store and remove calls below, this one makes no check of its own: a null id, ids or
// array pointer goes on to read_properties as it came.
CU_API int cert_util_get_properties(
    const char *id, GPtrArray *ids, GPtrArray *type, GPtrArray *serial_no, GPtrArray *version,
    GPtrArray *sign_algorithm, GPtrArray *key, GPtrArray *key_len, GPtrArray *key_algorithm,
    GPtrArray *s_C, GPtrArray *s_ST, GPtrArray *s_L, GPtrArray *s_O, GPtrArray *s_OU,
    GPtrArray *s_CN, GPtrArray *i_C, GPtrArray *i_ST, GPtrArray *i_L, GPtrArray *i_O,
    GPtrArray *i_OU, GPtrArray *i_CN, GPtrArray *not_before, GPtrArray *not_after,
    GPtrArray *signature, GPtrArray *key_usage, GPtrArray *ext_key_usage, GPtrArray *pem) noexcept {
    // The macro turns each key into the parameter of the same name, so type, serial_no and the
    // rest land at their record positions whatever order the signature has. A key without a
    // parameter of that name does not compile, nor does a list longer than kRecordValues; a
    // shorter one would leave null pointers at the end.
    GPtrArray *const arrays[kRecordValues] = {CERT_UTIL_PROPERTY_KEYS(CU_PROPERTY_ARGUMENT)};
    return read_properties(fixed_store(), id, ids, arrays);
}

CU_API int cert_util_set_properties(const char *id, const char *type, const char *serial_no,
                                    const char *version, const char *sign_algorithm,
                                    const char *key, const char *key_len, const char *key_algorithm,
                                    const char *s_C, const char *s_ST, const char *s_L,
                                    const char *s_O, const char *s_OU, const char *s_CN,
                                    const char *i_C, const char *i_ST, const char *i_L,
                                    const char *i_O, const char *i_OU, const char *i_CN,
                                    const char *not_before, const char *not_after,
                                    const char *signature, const char *key_usage,
                                    const char *ext_key_usage, const char *pem) noexcept {
    // Only id is checked here. A null among the other arguments stays in values as a null element
    // at its key's position, for store_properties to deal with.
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    // The array holds the caller's pointers, not copies, and lasts only until this call returns.
    const char *const values[kRecordValues] = {CERT_UTIL_PROPERTY_KEYS(CU_PROPERTY_ARGUMENT)};
    return store_properties(fixed_store(), id, values);
}

CU_API int cert_util_remove_cert_from_properties(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    return remove_properties(fixed_store(), id);
}
