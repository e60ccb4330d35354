// SPDX-License-Identifier: MIT
// Certificate registry: listing, updates and reference lookup.
//
// The registry is a key file whose group "Certificates" maps each encoded
// certificate id to the name of the file holding the certificate.  Every
// operation loads the whole file anew (or takes it from a copy of a load,
// store_core.h, where the file is still the one loaded); updates write it
// back whole through
// the synced write, under the internal update lock so that two overlapping
// updates cannot lose one another's change.  Listing and lookup take no
// lock: the synced write replaces the file at once, so a reader always sees
// a whole file.
#include "core_internal.h"
#include "platform/platform.h"
#include "store_core.h"

#include <algorithm>
#include <cstring>

using namespace certutil;

namespace {

// One load-change-write cycle of the registry.  Members are released in
// reverse order: the lock last, after the write.
struct RegistryUpdate {
    UpdateLock lock;
    GKeyFilePtr key_file;
    ErrorSlot error;
};

enum class Change { kAdd, kRemove };

// Starts an update: takes the update lock, then loads the registry without
// its comments.  False when either failed, reported already; a failed load
// is reported in the words of the change.
bool begin_update(const StoreLocation &store, RegistryUpdate *update, Change change,
                  LoadedFile *copy) noexcept {
    const char *path = store.registry;
    if (!take_update_lock(path, &update->lock)) {
        return false;
    }
    update->key_file = taken_copy(copy, path, G_KEY_FILE_NONE);
    if (update->key_file) {
        return true;
    }
    update->key_file.reset(g_key_file_new());
    ErrorSlot &error = update->error;
    if (g_key_file_load_from_file(update->key_file.get(), path, G_KEY_FILE_NONE, error.out())) {
        return true;
    }
    if (change == Change::kAdd) {
        log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %d %s", path, error.code(),
                       error.message());
    } else {
        log_and_record(CERT_UTIL_ERROR, "Failed to read in '%s': %s", path, error.message());
    }
    return false;
}

// Ends an update by writing the registry back: 0, or 1 (reported).  What
// was written stays in copy (if given) for the reads that follow.
int finish_update(const StoreLocation &store, RegistryUpdate &update, LoadedFile *copy) noexcept {
    if (!save_key_file(update.key_file.get(), store.registry)) {
        return 1;
    }
    keep_written(copy, store.registry, std::move(update.key_file));
    return 0;
}

// The registry key of an entry of id naming file_name, or NULL (reported)
// where the entry may not be added.
gchar *addable_key(const char *id, const char *file_name) noexcept {
    // A file name that would not read back as it is given would make every
    // later listing of the registry fail, or give another name.
    if (const char *reason = unstorable_value_reason(file_name)) {
        log_and_record(CERT_UTIL_ERROR, "Refusing the file name of certificate id '%s': it %s", id,
                       reason);
        return nullptr;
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
        return nullptr;
    }
    return key.release();
}

// Removes every line of id's key from the loaded registry: false, reported,
// where it has none.
bool remove_entry_of(RegistryUpdate &update, const char *id) noexcept {
    GCharPtr key(keyfile_encode(id));
    // Every line of the id goes: an earlier line left behind would bring
    // the entry back at the next load.
    if (!remove_every_key(update.key_file.get(), kRegistryGroup, key.get(), update.error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to delete key '%s': %s", key.get(),
                       update.error.message());
        return false;
    }
    return true;
}

}  // namespace

namespace certutil {

// ---- Listing ----------------------------------------------------------------

int list_registry(const StoreLocation &store, GPtrArray **id, GPtrArray **file,
                  LoadedFile *copy) noexcept {
    // From here on both arrays are the caller's, whatever happens.
    *id = g_ptr_array_new();
    *file = g_ptr_array_new();

    const char *path = store.registry;
    const char *group = kRegistryGroup;
    // The entries do not depend on the comments kept: a copy of any flags
    // serves.
    GKeyFilePtr own;
    GKeyFile *key_file = loaded_copy(copy, path, kAnyFlags);
    ErrorSlot error;
    if (key_file == nullptr) {
        own.reset(g_key_file_new());
        key_file = own.get();
        if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_KEEP_COMMENTS, error.out())) {
            log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %s", path, error.message());
            return 1;
        }
    }

    GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, error.out()));
    if (error) {
        log_and_record(CERT_UTIL_ERROR, "Failed to read keys from file '%s': %s", path,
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
        GCharPtr file_name(g_key_file_get_string(key_file, group, *key, error.out()));
        if (error) {
            log_and_record(CERT_UTIL_ERROR, "Failed to read certificate file using id '%s': %s",
                           *key, error.message());
            return 1;
        }
        g_ptr_array_add(*file, file_name.release());
    }
    return 0;
}

GPtrArray *free_string_array(GPtrArray *array) noexcept {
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

int add_to_registry(const StoreLocation &store, const char *id, const char *file_name,
                    LoadedFile *copy) noexcept {
    GCharPtr key(addable_key(id, file_name));
    if (!key) {
        return 1;
    }
    RegistryUpdate update;
    if (!begin_update(store, &update, Change::kAdd, copy)) {
        return 1;
    }
    g_key_file_set_string(update.key_file.get(), kRegistryGroup, key.get(), file_name);
    return finish_update(store, update, copy);
}

int remove_from_registry(const StoreLocation &store, const char *id, LoadedFile *copy) noexcept {
    RegistryUpdate update;
    if (!begin_update(store, &update, Change::kRemove, copy)) {
        return 1;
    }
    if (!remove_entry_of(update, id)) {
        return 1;
    }
    return finish_update(store, update, copy);
}

int change_registry(const StoreLocation &store, const EntryChange *changes, std::size_t count,
                    LoadedFile *copy) noexcept {
    RegistryUpdate update;
    const bool adds_only = std::all_of(changes, changes + count,
                                       [](const EntryChange &c) { return c.file_name != nullptr; });
    if (!begin_update(store, &update, adds_only ? Change::kAdd : Change::kRemove, copy)) {
        return 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const EntryChange &change = changes[i];
        if (change.file_name == nullptr) {
            if (!remove_entry_of(update, change.id)) {
                return 1;
            }
            continue;
        }
        GCharPtr key(addable_key(change.id, change.file_name));
        if (!key) {
            return 1;
        }
        g_key_file_set_string(update.key_file.get(), kRegistryGroup, key.get(), change.file_name);
    }
    return finish_update(store, update, copy);
}

// ---- Lookup -----------------------------------------------------------------

char *file_of_id(const StoreLocation &store, const char *id) noexcept {
    GPtrArray *ids = nullptr;
    GPtrArray *files = nullptr;
    if (list_registry(store, &ids, &files) != 0) {
        // The listing has reported why.
        free_string_array(ids);
        free_string_array(files);
        return nullptr;
    }

    char *found = nullptr;
    for (guint i = 0; i < ids->len; ++i) {
        if (g_strcmp0(static_cast<const char *>(g_ptr_array_index(ids, i)), id) == 0) {
            found = g_strdup(static_cast<const char *>(g_ptr_array_index(files, i)));
            break;
        }
    }
    free_string_array(ids);
    free_string_array(files);
    if (found == nullptr) {
        log_and_record(CERT_UTIL_UNKNOWN_REFERENCE, "Unknown certificate reference '%s'", id);
    }
    return found;
}

}  // namespace certutil
