// SPDX-License-Identifier: MIT
// The exported calls of the service lock, which the store core takes.
#include "internal.h"
#include "store_core.h"

using namespace certutil;

CU_API int cert_util_lock(int *fd, const char *path) noexcept {
    CU_RETURN_VAL_IF_FAIL(fd != NULL, 1);
    return take_service_lock(fd, path);
}

CU_API void cert_util_unlock(int fd) noexcept {
    CU_RETURN_IF_FAIL(fd >= 0);
    release_service_lock(fd);
}
