// SPDX-License-Identifier: MIT
// Key engine detection: the exported call, which the store core answers
// from the fixed properties file.
#include "internal.h"
#include "store_core.h"

using namespace certutil;

CU_API char *cert_util_get_cert_engine(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, nullptr);
    return cert_engine(fixed_store(), id);
}
