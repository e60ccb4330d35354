// SPDX-License-Identifier: MIT
// The store core: the registry, the property records, the service lock and
// the key engine answer, as functions of where the store's files are.  The
// library's exported functions call it with the device's fixed locations
// (fixed_store()); certstore calls it with the files of the store it works
// on, which may lie below another root.  Both then read and write the same
// files through the same code, with the same messages and the same locks.
//
// Every failure is reported as the exported functions report it: logged,
// and recorded in the core's error state (error_code(), error_message()).
// Arguments are not checked for NULL here; the exported functions do that.
#ifndef CERTUTIL_STORE_CORE_H
#define CERTUTIL_STORE_CORE_H

#include "cert_util.h"

#include <glib.h>

#include <cstddef>

namespace certutil {

// The fixed names of the store.
inline constexpr char kCertRootPath[] = "/etc/certs/";
inline constexpr char kRegistryPath[] = "/etc/certs/mgmt/store/certificates.conf";
inline constexpr char kPropertiesPath[] = "/etc/certs/mgmt/conf/properties.conf";
inline constexpr char kRegistryGroup[] = "Certificates";
inline constexpr char kTypeCert[] = "cert";
inline constexpr char kTypeCa[] = "ca";

// The number of values of a property record.
#define CU_PROPERTY_ONE(name) +1
inline constexpr int kRecordValues = 0 CERT_UTIL_PROPERTY_KEYS(CU_PROPERTY_ONE);
#undef CU_PROPERTY_ONE

// Where one store's files are.  The strings are the caller's and outlive
// every call given them.
struct StoreLocation {
    const char *registry;    // the certificate registry
    const char *properties;  // the properties file, also the service lock's
};

// The device's store: the locations the library is fixed to.
inline constexpr StoreLocation fixed_store() noexcept { return {kRegistryPath, kPropertiesPath}; }

// ---- A store file loaded once ------------------------------------------------

// The registry or the properties file as one load left it, for a caller
// that reads a file and then changes it (certstore): given to the calls
// below, a read loads the file into it, or takes it from there where the
// file is still the one it holds (held open since, the same inode, size and
// times), and a change is made from it on the same condition, where it was
// loaded as that change loads the file (flags), by the same code as
// without it.  A change made from it leaves it empty: the next call loads
// the file anew.  NULL everywhere means none: every call then loads the
// file itself, as the library's exported functions do.
struct LoadedFile;
LoadedFile *new_loaded_file(GKeyFileFlags flags) noexcept;
void free_loaded_file(LoadedFile *file) noexcept;

// ---- Error state -------------------------------------------------------------

void clear_error() noexcept;
int error_code() noexcept;
const char *error_message() noexcept;
// Records code with message (taking it) whatever is recorded.
void set_error(int code, char *message) noexcept;

// ---- Service lock ------------------------------------------------------------

// As cert_util_lock (a NULL path fails as a path that cannot be opened)
// and cert_util_unlock.
int take_service_lock(int *fd, const char *path) noexcept;
void release_service_lock(int fd) noexcept;

// ---- Registry ----------------------------------------------------------------

// As cert_util_get_ids_and_file_names, cert_util_add_cert_to_cnf,
// cert_util_remove_cert_from_cnf and cert_util_get_file_from_id.
int list_registry(const StoreLocation &store, GPtrArray **id, GPtrArray **file,
                  LoadedFile *copy = nullptr) noexcept;
int add_to_registry(const StoreLocation &store, const char *id, const char *file_name,
                    LoadedFile *copy = nullptr) noexcept;
int remove_from_registry(const StoreLocation &store, const char *id,
                         LoadedFile *copy = nullptr) noexcept;
char *file_of_id(const StoreLocation &store, const char *id) noexcept;
// Many changes of the registry in one load and one write, in their order:
// an entry added (file_name set, with add_to_registry's checks) or removed
// (file_name NULL; the id must have one).  Where any change fails, nothing
// is written.  copy as for add_to_registry.
struct EntryChange {
    const char *id;
    const char *file_name;
};
int change_registry(const StoreLocation &store, const EntryChange *changes, std::size_t count,
                    LoadedFile *copy = nullptr) noexcept;
// Frees every element of array with g_free, then array; NULL.
GPtrArray *free_string_array(GPtrArray *array) noexcept;

// ---- Property records ----------------------------------------------------------

// As cert_util_get_properties: arrays holds one array (or NULL) per key, in
// record order.
int read_properties(const StoreLocation &store, const char *id, GPtrArray *ids,
                    GPtrArray *const (&arrays)[kRecordValues], LoadedFile *copy = nullptr) noexcept;
// As cert_util_set_properties: values in record order.
int store_properties(const StoreLocation &store, const char *id,
                     const char *const (&values)[kRecordValues],
                     LoadedFile *copy = nullptr) noexcept;
// As cert_util_remove_cert_from_properties.
int remove_properties(const StoreLocation &store, const char *id,
                      LoadedFile *copy = nullptr) noexcept;
// Many changes of the properties file in one load and one write, under the
// locks of store_properties, in their order: a record stored (values set,
// refused as store_properties refuses it, except that the id's own record
// is no duplicate of its new one: it is replaced in its place) or removed
// (values NULL; the id must have one).  Where any change fails, nothing is
// written.
struct RecordChange {
    const char *id;
    const char *const (*values)[kRecordValues];  // or NULL
};
int change_properties(const StoreLocation &store, const RecordChange *changes, std::size_t count,
                      LoadedFile *copy = nullptr) noexcept;

// ---- Key engine ----------------------------------------------------------------

// As cert_util_get_cert_engine: "e4sss" or "", from the C allocator.
char *cert_engine(const StoreLocation &store, const char *id) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_STORE_CORE_H
