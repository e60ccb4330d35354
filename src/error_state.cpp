// SPDX-License-Identifier: MIT
// The exported calls of the error state, which the store core keeps.
#include "internal.h"
#include "store_core.h"

using namespace certutil;

CU_API void cert_util_clear_error(void) noexcept { clear_error(); }

CU_API void cert_util_error_code_msg(int err_code, char *err_msg) noexcept {
    CU_RETURN_IF_FAIL(err_code != CERT_UTIL_OK);
    CU_RETURN_IF_FAIL(err_msg != NULL);
    set_error(err_code, err_msg);
}

CU_API int cert_util_error_code(void) noexcept { return error_code(); }

CU_API const char *cert_util_error_msg(void) noexcept { return error_message(); }
