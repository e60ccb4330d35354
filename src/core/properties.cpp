// SPDX-License-Identifier: MIT
// Certificate properties: the property record, storing, removing and reading
// records of the properties file.
#include "core_internal.h"
#include "platform/platform.h"
#include "store_core.h"

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

using namespace certutil;

namespace {

// ---- The property record ----------------------------------------------------

// The 25 keys of a record, in record order: the order of the values of a
// store, of the arrays of a read and of the keys of a new group.
enum PropertyIndex : int {
#define CU_PROPERTY_INDEX(name) k_##name,
    CERT_UTIL_PROPERTY_KEYS(CU_PROPERTY_INDEX)
#undef CU_PROPERTY_INDEX
        kPropertyCount
};
static_assert(kPropertyCount == kRecordValues, "one value per key");
constexpr const char *kPropertyKeys[kPropertyCount] = {
#define CU_PROPERTY_NAME(name) #name,
    CERT_UTIL_PROPERTY_KEYS(CU_PROPERTY_NAME)
#undef CU_PROPERTY_NAME
};

// The identity of a record, as positions in kPropertyKeys, in the order in
// which a store compares them: serial number, then the six issuer values.
constexpr int kIdentity[] = {
#define CU_PROPERTY_INDEX(name) k_##name,
    CERT_UTIL_PROPERTY_IDENTITY_KEYS(CU_PROPERTY_INDEX)
#undef CU_PROPERTY_INDEX
};
constexpr int kIdentityCount = sizeof kIdentity / sizeof kIdentity[0];

// The service lock of the properties file, released when it goes out of
// scope.
class ServiceLock {
public:
    ServiceLock() = default;
    ServiceLock(const ServiceLock &) = delete;
    ServiceLock &operator=(const ServiceLock &) = delete;
    ~ServiceLock() {
        if (fd_ >= 0) {
            release_service_lock(fd_);
        }
    }
    bool take(const char *path) noexcept { return take_service_lock(&fd_, path) == 0; }

private:
    int fd_ = -1;
};

// Loads the properties file with its comments into key_file.  A file of
// length zero may be reported by the loader as "File is empty"; whether that
// counts as an error is the caller's decision, so the error is only handed
// back.
void load_properties(const char *path, GKeyFile *key_file, ErrorSlot *error) noexcept {
    g_key_file_load_from_file(key_file, path, G_KEY_FILE_KEEP_COMMENTS, error->out());
}

bool is_empty_file_error(const ErrorSlot &error) noexcept {
    return error && strcmp(error.message(), "File is empty") == 0;
}

// Loads the properties file for a change: false (reported) where it cannot
// be loaded; a file of length zero holds no records.
bool load_for_change(const char *path, GKeyFile *key_file, GKeyFileFlags flags) noexcept {
    ErrorSlot error;
    g_key_file_load_from_file(key_file, path, flags, error.out());
    if (error && !is_empty_file_error(error)) {
        log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %d %s", path, error.code(),
                       error.message());
        return false;
    }
    return true;
}

}  // namespace

// Reads key of group into array (nothing when array is NULL).  What the read
// returns is appended even when it fails (NULL, or the part of a value that
// GLib could unescape), so that the arrays of one read stay in step.  0 or 1.
static int append_property_value(GPtrArray *array, GKeyFile *key_file, const char *group,
                                 const char *key) noexcept {
    if (array == nullptr) {
        return 0;
    }
    ErrorSlot error;
    gchar *value = g_key_file_get_string(key_file, group, key, error.out());
    g_ptr_array_add(array, value);
    if (error) {
        log_and_record(CERT_UTIL_ERROR, "Failed to read value from key '%s' of group '%s': %d %s",
                       key, group, error.code(), error.message());
        return 1;
    }
    return 0;
}

// ---- Reading ------------------------------------------------------------------

namespace {

// Appends one record: the decoded id, then the 25 values.  Stops at the
// first key that cannot be read.  0 or 1.
int append_record(GKeyFile *key_file, const char *group, GPtrArray *ids,
                  GPtrArray *const (&arrays)[kPropertyCount]) noexcept {
    if (ids != nullptr) {
        g_ptr_array_add(ids, keyfile_decode(group));
    }
    for (int i = 0; i < kPropertyCount; ++i) {
        if (append_property_value(arrays[i], key_file, group, kPropertyKeys[i]) != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

namespace certutil {

int read_properties(const StoreLocation &store, const char *id, GPtrArray *ids,
                    GPtrArray *const (&arrays)[kPropertyCount], LoadedFile *copy) noexcept {
    const char *properties_path = store.properties;
    ServiceLock lock;
    if (!lock.take(properties_path)) {
        return 1;
    }
    // The values read do not depend on the comments kept: a copy of any
    // flags serves.
    GKeyFilePtr own;
    GKeyFile *key_file = loaded_copy(copy, properties_path, kAnyFlags);
    if (key_file == nullptr) {
        own.reset(g_key_file_new());
        key_file = own.get();
        ErrorSlot error;
        load_properties(properties_path, key_file, &error);
        if (error) {
            if (id == nullptr && is_empty_file_error(error)) {
                return 0;
            }
            log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %s", properties_path,
                           error.message());
            return 1;
        }
    }

    GCharPtr encoded;
    if (id != nullptr) {
        encoded.reset(keyfile_encode(id));
        if (!encoded) {
            // Matches no group: no group has the empty name.
            encoded.reset(g_strdup(""));
        }
    }
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    bool found = false;
    for (gchar **group = groups.get(); *group != nullptr; ++group) {
        if (encoded && strcmp(*group, encoded.get()) != 0) {
            continue;
        }
        found = true;
        if (append_record(key_file, *group, ids, arrays) != 0) {
            return 1;
        }
    }
    if (id != nullptr && !found) {
        log_and_record(CERT_UTIL_ERROR, "Unknown certificate id '%s'", id);
        return 1;
    }
    return 0;
}

}  // namespace certutil

// ---- Storing and removing -----------------------------------------------------

namespace {

using Values = const char *const[kPropertyCount];

enum class Duplicate { kNone, kFound, kUnreadable };

// Looks for a stored record with the identity of values, group by group in
// file order.  Per group only the identity keys up to the first one that
// differs are read, into one array reused for every group.  A value passed
// as NULL equals no stored value.
Duplicate find_duplicate(GKeyFile *key_file, Values &values) noexcept {
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    GPtrArrayPtr identity(g_ptr_array_sized_new(kIdentityCount));
    g_ptr_array_set_free_func(identity.get(), g_free);
    for (gchar **group = groups.get(); *group != nullptr; ++group) {
        for (int k = 0; k < kIdentityCount; ++k) {
            const int pos = kIdentity[k];
            if (append_property_value(identity.get(), key_file, *group, kPropertyKeys[pos]) != 0) {
                return Duplicate::kUnreadable;
            }
            const char *stored = static_cast<const char *>(g_ptr_array_index(identity.get(), k));
            if (g_strcmp0(values[pos], stored) != 0) {
                break;
            }
            if (k == kIdentityCount - 1) {
                return Duplicate::kFound;
            }
        }
        g_ptr_array_remove_range(identity.get(), 0, identity->len);
    }
    return Duplicate::kNone;
}

// A value that would not read back as it is given is refused: one that is
// not UTF-8 would fail every read of the record and every later duplicate
// check, one with a leading form feed would read back without it.
bool values_load_back(Values &values) noexcept {
    for (int i = 0; i < kPropertyCount; ++i) {
        const char *reason = values[i] != nullptr ? unstorable_value_reason(values[i]) : nullptr;
        if (reason != nullptr) {
            log_and_record(CERT_UTIL_ERROR, "Value of key '%s' %s", kPropertyKeys[i], reason);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace certutil {

int store_properties(const StoreLocation &store, const char *id,
                     const char *const (&values)[kPropertyCount], LoadedFile *copy) noexcept {
    const char *properties_path = store.properties;
    if (!values_load_back(values)) {
        return 1;
    }
    ServiceLock lock;
    if (!lock.take(properties_path)) {
        return 1;
    }
    // The service lock does not hold off a removal, which takes no service
    // lock; the update lock keeps the two from losing each other's change.
    UpdateLock update;
    if (!take_update_lock(properties_path, &update)) {
        return 1;
    }
    GKeyFilePtr own = taken_copy(copy, properties_path, G_KEY_FILE_KEEP_COMMENTS);
    GKeyFile *key_file = own.get();
    if (key_file == nullptr) {
        own.reset(g_key_file_new());
        key_file = own.get();
        ErrorSlot error;
        load_properties(properties_path, key_file, &error);
        if (error) {
            if (!is_empty_file_error(error)) {
                log_and_record(CERT_UTIL_ERROR, "Failed to open file '%s', %d %s", properties_path,
                               error.code(), error.message());
                return 1;
            }
            // A file of length zero holds no records.
            error.clear();
        }
    }

    switch (find_duplicate(key_file, values)) {
    case Duplicate::kUnreadable:
        return 1;
    case Duplicate::kFound:
        log_and_record(CERT_UTIL_ALREADY_INSTALLED, "This certificate is already installed");
        return 1;
    case Duplicate::kNone:
        break;
    }

    // A new group goes behind all others; an existing one keeps its place
    // and its other keys.
    GCharPtr group(keyfile_encode(id));
    for (int i = 0; i < kPropertyCount; ++i) {
        g_key_file_set_string(key_file, group.get(), kPropertyKeys[i],
                              values[i] != nullptr ? values[i] : "");
    }
    if (!save_key_file(key_file, properties_path)) {
        return 1;
    }
    keep_written(copy, properties_path, std::move(own));
    return 0;
}

int remove_properties(const StoreLocation &store, const char *id, LoadedFile *copy) noexcept {
    const char *properties_path = store.properties;
    GCharPtr group(keyfile_encode(id));
    // No service lock: its holder may remove records.  The update lock
    // keeps a concurrent store from losing this change, or this one the
    // store's.
    UpdateLock update;
    if (!take_update_lock(properties_path, &update)) {
        return 1;
    }
    // Loaded without comments: the file written back holds none.
    GKeyFilePtr own = taken_copy(copy, properties_path, G_KEY_FILE_NONE);
    GKeyFile *key_file = own.get();
    ErrorSlot error;
    if (key_file == nullptr) {
        own.reset(g_key_file_new());
        key_file = own.get();
        if (!g_key_file_load_from_file(key_file, properties_path, G_KEY_FILE_NONE, error.out())) {
            log_and_record(CERT_UTIL_ERROR, "Failed to read in '%s': %s", properties_path,
                           error.message());
            return 1;
        }
    }
    if (!g_key_file_remove_group(key_file, group.get(), error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to delete group '%s': %s", group.get(),
                       error.message());
        return 1;
    }
    if (!save_key_file(key_file, properties_path)) {
        return 1;
    }
    keep_written(copy, properties_path, std::move(own));
    return 0;
}

}  // namespace certutil

// ---- Many changes at once ---------------------------------------------------------

namespace {

// The identity values of a record as one string, each value prefixed with
// its length; nothing where one is missing (it equals no stored value).
std::optional<std::string> identity_text(const char *const *values) noexcept {
    std::string text;
    for (int k = 0; k < kIdentityCount; ++k) {
        const char *value = values[kIdentity[k]];
        if (value == nullptr) {
            return std::nullopt;
        }
        text += std::to_string(strlen(value)) + ":" + value;
    }
    return text;
}

// The identities of the loaded records, by group, and how many records
// hold each: what find_duplicate() looks through, read once.
struct Identities {
    std::unordered_map<std::string, std::string> of_group;
    std::unordered_map<std::string, int> count;

    void drop(const std::string &group) {
        const auto found = of_group.find(group);
        if (found != of_group.end()) {
            if (--count[found->second] == 0) {
                count.erase(found->second);
            }
            of_group.erase(found);
        }
    }
    void add(const std::string &group, const std::string &identity) {
        of_group[group] = identity;
        ++count[identity];
    }
};

// False (reported) where a record's identity cannot be read.
bool read_identities(GKeyFile *key_file, Identities *out) noexcept {
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    for (gchar **group = groups.get(); *group != nullptr; ++group) {
        GPtrArrayPtr identity(g_ptr_array_new_with_free_func(g_free));
        const char *values[kPropertyCount] = {};
        for (int k = 0; k < kIdentityCount; ++k) {
            if (append_property_value(identity.get(), key_file, *group,
                                      kPropertyKeys[kIdentity[k]]) != 0) {
                return false;
            }
            values[kIdentity[k]] = static_cast<const char *>(g_ptr_array_index(identity.get(), k));
        }
        if (const std::optional<std::string> text = identity_text(values)) {
            out->add(*group, *text);
        }
    }
    return true;
}

}  // namespace

namespace certutil {

int change_properties(const StoreLocation &store, const RecordChange *changes, std::size_t count,
                      LoadedFile *copy) noexcept {
    const char *properties_path = store.properties;
    bool stores = false;
    bool removes = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (changes[i].values == nullptr) {
            removes = true;
            continue;
        }
        stores = true;
        if (!values_load_back(*changes[i].values)) {
            return 1;
        }
    }
    ServiceLock lock;
    if (stores && !lock.take(properties_path)) {
        return 1;
    }
    UpdateLock update;
    if (!take_update_lock(properties_path, &update)) {
        return 1;
    }
    // Loaded without comments where a record goes, as a removal writes it.
    const GKeyFileFlags flags = removes ? G_KEY_FILE_NONE : G_KEY_FILE_KEEP_COMMENTS;
    GKeyFilePtr key_file = taken_copy(copy, properties_path, flags);
    if (!key_file) {
        key_file.reset(g_key_file_new());
        if (!load_for_change(properties_path, key_file.get(), flags)) {
            return 1;
        }
    }
    ErrorSlot error;
    Identities identities;
    if (stores && !read_identities(key_file.get(), &identities)) {
        return 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const RecordChange &change = changes[i];
        GCharPtr group(keyfile_encode(change.id));
        identities.drop(group.get());
        if (change.values == nullptr) {
            if (!g_key_file_remove_group(key_file.get(), group.get(), error.out())) {
                log_and_record(CERT_UTIL_ERROR, "Failed to delete group '%s': %s", group.get(),
                               error.message());
                return 1;
            }
            continue;
        }
        const std::optional<std::string> identity = identity_text(*change.values);
        if (identity && identities.count.count(*identity) != 0) {
            log_and_record(CERT_UTIL_ALREADY_INSTALLED, "This certificate is already installed");
            return 1;
        }
        for (int k = 0; k < kPropertyCount; ++k) {
            g_key_file_set_string(key_file.get(), group.get(), kPropertyKeys[k],
                                  (*change.values)[k] != nullptr ? (*change.values)[k] : "");
        }
        if (identity) {
            identities.add(group.get(), *identity);
        }
    }
    if (!save_key_file(key_file.get(), properties_path)) {
        return 1;
    }
    keep_written(copy, properties_path, std::move(key_file));
    return 0;
}

}  // namespace certutil
