// SPDX-License-Identifier: MIT
// Certificate registry: listing, updates, reference lookup and id rules.
//
// The registry is a key file whose group "Certificates" maps each encoded
// certificate id to the name of the file holding the certificate.  Every
// operation loads the whole file anew; updates write it back whole through
// the synced write, under the internal update lock so that two overlapping
// updates cannot lose one another's change.  Listing and lookup take no
// lock: the synced write replaces the file at once, so a reader always sees
// a whole file.
#include "internal.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstring>

using namespace certutil;

namespace {

void free_hash_table(GHashTable *table) noexcept {
    g_hash_table_destroy(table);
}
using GHashTablePtr = std::unique_ptr<GHashTable, FnDeleter<free_hash_table>>;

// The certificate id of record i: the pointer that the record begins with.
// Records need not be aligned for a pointer, so the pointer is copied out.
const char *record_id(const void *records, int i, int stride) noexcept {
    const char *record = static_cast<const char *>(records) +
                         static_cast<std::ptrdiff_t>(i) * stride;
    const char *id = nullptr;
    std::memcpy(&id, record, sizeof id);
    return id;
}

// One load-change-write cycle of the registry.  Members are released in
// reverse order: the lock last, after the write.
struct RegistryUpdate {
    UpdateLock lock;
    GKeyFilePtr key_file{g_key_file_new()};
    ErrorSlot error;
};

enum class Change { kAdd, kRemove };

// Starts an update: takes the update lock, then loads the registry without
// its comments.  False when either failed, reported already; a failed load
// is reported in the words of the change.
bool begin_update(RegistryUpdate *update, Change change) noexcept {
    const char *path = cert_util_get_cert_conf_full();
    if (!take_update_lock(path, &update->lock)) {
        return false;
    }
    ErrorSlot &error = update->error;
    if (g_key_file_load_from_file(update->key_file.get(), path,
                                  G_KEY_FILE_NONE, error.out())) {
        return true;
    }
    if (change == Change::kAdd) {
        log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %d %s", path,
                       error.code(), error.message());
    } else {
        log_and_record(CERT_UTIL_ERROR, "Failed to read in '%s': %s", path,
                       error.message());
    }
    return false;
}

// Ends an update by writing the registry back: 0, or 1 (reported).
int finish_update(const RegistryUpdate &update) noexcept {
    return save_key_file(update.key_file.get(), cert_util_get_cert_conf_full())
               ? 0
               : 1;
}

// Up to this many records the pairwise walk is cheaper than a hash table.
constexpr int kPairwiseLimit = 16;

}  // namespace

// ---- Listing ----------------------------------------------------------------

CU_API int cert_util_get_ids_and_file_names(GPtrArray **id,
                                            GPtrArray **file) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(file != NULL, 1);

    // From here on both arrays are the caller's, whatever happens.
    *id = g_ptr_array_new();
    *file = g_ptr_array_new();

    const char *path = cert_util_get_cert_conf_full();
    const char *group = cert_util_get_cert_grp();
    GKeyFilePtr key_file(g_key_file_new());
    ErrorSlot error;
    if (!g_key_file_load_from_file(key_file.get(), path,
                                   G_KEY_FILE_KEEP_COMMENTS, error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %s", path,
                       error.message());
        return 1;
    }

    GStrvPtr keys(
        g_key_file_get_keys(key_file.get(), group, nullptr, error.out()));
    if (error) {
        log_and_record(CERT_UTIL_ERROR,
                       "Failed to read keys from file '%s': %s", path,
                       error.message());
        return 1;
    }

    for (gchar **key = keys.get(); *key != nullptr; ++key) {
        gchar *decoded = keyfile_decode(*key);
        if (decoded == nullptr) {
            log_and_record(CERT_UTIL_ERROR, "Failed to decode certificate id");
            return 1;
        }
        g_ptr_array_add(*id, decoded);

        // A value with a bad escape sequence comes back along with the
        // error, so the value is owned before the error is looked at.
        GCharPtr file_name(
            g_key_file_get_string(key_file.get(), group, *key, error.out()));
        if (error) {
            log_and_record(CERT_UTIL_ERROR,
                           "Failed to read certificate file using id '%s': %s",
                           *key, error.message());
            return 1;
        }
        g_ptr_array_add(*file, file_name.release());
    }
    return 0;
}

CU_API GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) noexcept {
    if (array == nullptr) {
        return nullptr;
    }
    for (guint i = 0; i < array->len; ++i) {
        g_free(g_ptr_array_index(array, i));
    }
    g_ptr_array_free(array, TRUE);
    return nullptr;
}

// ---- Updates ----------------------------------------------------------------

CU_API int cert_util_add_cert_to_cnf(const char *id,
                                     const char *file_name) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);
    CU_RETURN_VAL_IF_FAIL(file_name != NULL, 1);

    // A file name that would not read back as it is given would make every
    // later listing of the registry fail, or give another name.
    if (const char *reason = unstorable_value_reason(file_name)) {
        log_and_record(CERT_UTIL_ERROR,
                       "Refusing the file name of certificate id '%s': it %s",
                       id, reason);
        return 1;
    }

    // GLib reads a key "Encoding" in a key file's first group as the file's
    // character set and refuses to load the file unless its value is
    // "UTF-8": that entry would make the registry unreadable.
    GCharPtr key(keyfile_encode(id));
    if (strcmp(key.get(), "Encoding") == 0) {
        log_and_record(CERT_UTIL_ERROR,
                       "Refusing certificate id '%s': its entry would make "
                       "the registry unreadable",
                       id);
        return 1;
    }

    RegistryUpdate update;
    if (!begin_update(&update, Change::kAdd)) {
        return 1;
    }
    g_key_file_set_string(update.key_file.get(), cert_util_get_cert_grp(),
                          key.get(), file_name);
    return finish_update(update);
}

CU_API int cert_util_remove_cert_from_cnf(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, 1);

    GCharPtr key(keyfile_encode(id));
    RegistryUpdate update;
    if (!begin_update(&update, Change::kRemove)) {
        return 1;
    }
    // Every line of the id goes: an earlier line left behind would bring
    // the entry back at the next load.
    if (!remove_every_key(update.key_file.get(), cert_util_get_cert_grp(),
                          key.get(), update.error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to delete key '%s': %s",
                       key.get(), update.error.message());
        return 1;
    }
    return finish_update(update);
}

// ---- Lookup and id rules ----------------------------------------------------

CU_API char *cert_util_get_file_from_id(const char *id) noexcept {
    CU_RETURN_VAL_IF_FAIL(id != NULL, nullptr);

    GPtrArray *ids = nullptr;
    GPtrArray *files = nullptr;
    if (cert_util_get_ids_and_file_names(&ids, &files) != 0) {
        // The listing has reported why.
        cert_util_ptr_array_destroy(ids);
        cert_util_ptr_array_destroy(files);
        return nullptr;
    }

    char *found = nullptr;
    for (guint i = 0; i < ids->len; ++i) {
        if (g_strcmp0(static_cast<const char *>(g_ptr_array_index(ids, i)),
                      id) == 0) {
            found = g_strdup(
                static_cast<const char *>(g_ptr_array_index(files, i)));
            break;
        }
    }
    cert_util_ptr_array_destroy(ids);
    cert_util_ptr_array_destroy(files);
    if (found == nullptr) {
        log_and_record(CERT_UTIL_UNKNOWN_REFERENCE,
                       "Unknown certificate reference '%s'", id);
    }
    return found;
}

CU_API int cert_util_id_once_per_op(const void *records, int count,
                                    int stride) noexcept {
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
