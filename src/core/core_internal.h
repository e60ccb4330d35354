// SPDX-License-Identifier: MIT
// Internal declarations of the store core (store_core.h) and of the
// library's sources: ownership wrappers, the ways of reporting a failure,
// and helpers used by more than one subsystem.  Nothing here is exported.
#ifndef CERTUTIL_CORE_INTERNAL_H
#define CERTUTIL_CORE_INTERNAL_H

#include "cert_util.h"
#include "error_text.h"
#include "fn_deleter.h"
#include "store_core.h"
#include "unique_fd.h"
#include "writer_protocol.h"

#include <glib.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace certutil {

// ---- Ownership -----------------------------------------------------------

// The owners of GLib and OpenSSL objects are in fn_deleter.h.

// A GError out-parameter that releases what it holds.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot &) = delete;
    ErrorSlot &operator=(const ErrorSlot &) = delete;
    ~ErrorSlot() { clear(); }

    GError **out() noexcept { return &error_; }
    GError *get() const noexcept { return error_; }
    explicit operator bool() const noexcept { return error_ != nullptr; }
    const char *message() const noexcept { return error_ != nullptr ? error_->message : ""; }
    int code() const noexcept { return error_ != nullptr ? error_->code : 0; }
    void clear() noexcept { g_clear_error(&error_); }

private:
    GError *error_ = nullptr;
};

// ---- Reporting -----------------------------------------------------------

// Prefix of every log line.
inline constexpr const char kLogPrefix[] = "";

// The log-and-record step: formats the message, logs it at warning level and
// records it with code unless an error is recorded already (one atomic step).
void log_and_record(int code, const char *format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace certutil

// The log-only form: format begins with "%s", which takes the log prefix.
#define CU_LOG_ONLY(format, ...) \
    g_log(nullptr, G_LOG_LEVEL_WARNING, format, ::certutil::kLogPrefix, ##__VA_ARGS__)

namespace certutil {

// ---- Internal update lock -------------------------------------------------

// Serialises the load-change-write cycles of one file between processes and
// threads: the writers' lock of writer_protocol.h, on a lock file beside the
// file that only the file's writers can open, so that nobody who may only
// read the file can hold up its updates.
class UpdateLock {
public:
    UpdateLock() = default;
    UpdateLock(UpdateLock &&) noexcept = default;
    UpdateLock &operator=(UpdateLock &&) noexcept = default;

    bool held() const noexcept { return lock_.held(); }

private:
    friend bool take_update_lock(const char *path, UpdateLock *lock) noexcept;
    WriterLock lock_;
};

// Takes the update lock of path into *lock.  Where no lock can be had (the
// file missing, no write access to its folder or lock file) nothing is
// locked and true is returned: the caller's load or write then reports what
// is wrong, as it would without the lock.  False when the lock stayed held
// elsewhere for the whole bounded wait, when the lock file is not one to
// trust, or when it could not be examined; that is logged and recorded here.
bool take_update_lock(const char *path, UpdateLock *lock) noexcept;

// ---- A store file loaded once (loaded_file.cpp) ------------------------------

// The key file that copy holds where it holds path as it is now and was
// loaded with flags (any flags where flags is kAnyFlags), else loads path
// into copy with copy's flags and gives that; NULL where copy is NULL, its
// flags are not flags, or the file cannot be loaded so: nothing is reported
// then, the caller's own load reports why.
inline constexpr int kAnyFlags = -1;
GKeyFile *loaded_copy(LoadedFile *copy, const char *path, int flags) noexcept;
// The same for a change: the key file is the caller's to change and write,
// and copy is left empty.
GKeyFilePtr taken_copy(LoadedFile *copy, const char *path, GKeyFileFlags flags) noexcept;
// Keeps key_file, just written whole to path by a change made under the
// file's update lock, in copy for the reads that follow (not for a change:
// that loads the file anew).  Nothing where copy is NULL.
void keep_written(LoadedFile *copy, const char *path, GKeyFilePtr key_file) noexcept;

// ---- Changing key files (keyfile_write.cpp) --------------------------------

// Why value, stored with g_key_file_set_string, would not read back as it
// was given: a phrase that completes "the value ..." ("is not valid
// UTF-8"); NULL when it reads back.  Every update refuses such a value.
const char *unstorable_value_reason(const char *value) noexcept;

// Removes every line of key from group: a file that names a key twice has
// two.  False with *error set when the group has no such key.
bool remove_every_key(GKeyFile *key_file, const char *group, const char *key,
                      GError **error) noexcept;

// Writes key_file back to path whole through the synced write.  A key file
// that would not load again is not written: that is reported (code 1) and
// false returned.  On a failed write reports "Failed to save '%s': %s"
// (code 1) and returns false.
bool save_key_file(GKeyFile *key_file, const char *path) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_CORE_INTERNAL_H
