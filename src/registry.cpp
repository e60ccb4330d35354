// SPDX-License-Identifier: MIT
// Certificate registry: the exported calls of listing, updates and lookup,
// which the store core does on the fixed registry, and the id rules.
#include "internal.h"
#include "store_core.h"

#include <cstddef>
#include <cstring>

using namespace certutil;

namespace {

void free_hash_table(GHashTable *table) noexcept { g_hash_table_destroy(table); }
using GHashTablePtr = std::unique_ptr<GHashTable, FnDeleter<free_hash_table>>;

// The certificate id of record i: the pointer that the record begins with.
// Records need not be aligned for a pointer, so the pointer is copied out.
const char *record_id(const void *records, int i, int stride) noexcept {
    const char *record =
        static_cast<const char *>(records) + static_cast<std::ptrdiff_t>(i) * stride;
    const char *id = nullptr;
    std::memcpy(&id, record, sizeof id);
    return id;
}

// Up to this many records the pairwise walk is cheaper than a hash table.
constexpr int kPairwiseLimit = 16;

}  // namespace

// ---- Listing ----------------------------------------------------------------

CU_API int cert_util_get_ids_and_file_names(GPtrArray **id, GPtrArray **file) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(file != NULL, 1);
    return list_registry(fixed_store(), id, file);
}

CU_API GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) noexcept {
    return free_string_array(array);
}

// ---- Updates ----------------------------------------------------------------

CU_API int cert_util_add_cert_to_cnf(const char *id, const char *file_name) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(file_name != NULL, 1);
    return add_to_registry(fixed_store(), id, file_name);
}

CU_API int cert_util_remove_cert_from_cnf(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    return remove_from_registry(fixed_store(), id);
}

// ---- Lookup and id rules ----------------------------------------------------

CU_API char *cert_util_get_file_from_id(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, nullptr);
    return file_of_id(fixed_store(), id);
}

CU_API int cert_util_id_once_per_op(const void *records, int count, int stride) noexcept {
    if (count <= 0) {
        return 0;
    }
    // A NULL id equals nothing, not even another NULL id.
    if (count <= kPairwiseLimit) {
        for (int i = 0; i < count; ++i) {
            const char *a = record_id(records, i, stride);
            if (a == nullptr) {
                continue;
            }
            for (int j = i + 1; j < count; ++j) {
                const char *b = record_id(records, j, stride);
                if (b != nullptr && strcmp(a, b) == 0) {
                    return 1;
                }
            }
        }
        return 0;
    }
    GHashTablePtr seen(g_hash_table_new(g_str_hash, g_str_equal));
    for (int i = 0; i < count; ++i) {
        const char *a = record_id(records, i, stride);
        if (a == nullptr) {
            continue;
        }
        // g_hash_table_add() answers FALSE when the id was there already.
        if (!g_hash_table_add(seen.get(), const_cast<char *>(a))) {
            return 1;
        }
    }
    return 0;
}

CU_API int cert_util_is_reserved_id(const char *id) noexcept {
    static const char *const kReserved[] = {
        "Orlo device ID ECC-P256 (802.1AR)",
        "Orlo device ID RSA-2048 (802.1AR)",
        "Orlo device ID RSA-4096 (802.1AR)",
    };
    // A missing id is no reference at all, so not a reserved one.
    if (id == nullptr) {
        return 0;
    }
    for (const char *reserved : kReserved) {
        if (strcmp(id, reserved) == 0) {
            return 1;
        }
    }
    return 0;
}
