// SPDX-License-Identifier: MIT
// Declarations private to the library's own sources: how an exported
// function is defined and how it checks its arguments.  The rest of what
// the sources share is the store core's (core_internal.h).
#ifndef CERTUTIL_INTERNAL_H
#define CERTUTIL_INTERNAL_H

#include "core_internal.h"

// Definition of an exported function: default visibility (everything else
// is hidden), C linkage.
#define CU_API extern "C" __attribute__((visibility("default")))

// Precondition checks in the manner of GLib's return-if-fail macros, naming the
// exported function itself (GLib's macros would print a C++ signature).
// Use them directly in the body of the exported function.
#define CU_RETURN_VAL_IF_FAIL(expr, val)                        \
    do {                                                        \
        if (G_UNLIKELY(!(expr))) {                              \
            g_return_if_fail_warning(nullptr, __func__, #expr); \
            return (val);                                       \
        }                                                       \
    } while (0)

#define CU_RETURN_IF_FAIL(expr)                                 \
    do {                                                        \
        if (G_UNLIKELY(!(expr))) {                              \
            g_return_if_fail_warning(nullptr, __func__, #expr); \
            return;                                             \
        }                                                       \
    } while (0)

#endif  // CERTUTIL_INTERNAL_H
