// SPDX-License-Identifier: MIT
// Changing the library's key files: which values a key file can keep, the
// removal of a key, and writing a key file back whole.  Everything here
// exists so that what an update writes loads back as it was meant.
#include "internal.h"
#include "platform/platform.h"

#include <cstring>

namespace certutil {

namespace {

// GLib reads a key "Encoding" of a key file's first group as the file's
// character set and refuses to load the whole file unless its value, as
// written, is "UTF-8" (in any case).  With the values that
// unstorable_value_reason() lets through, that is the one way in which a
// key file that GLib itself wrote fails to load again, so checking the
// first group is enough to know that the file will load back; it costs far
// less than loading the new contents again.  Reports the refusal.
bool loads_back(GKeyFile *key_file, const char *path) noexcept {
    GCharPtr first(g_key_file_get_start_group(key_file));
    if (!first) {
        return true;
    }
    GCharPtr encoding(g_key_file_get_value(key_file, first.get(), "Encoding", nullptr));
    if (!encoding || g_ascii_strcasecmp(encoding.get(), "UTF-8") == 0) {
        return true;
    }
    log_and_record(CERT_UTIL_ERROR,
                   "Refusing to save '%s': the key 'Encoding' of its first "
                   "group '%s' would make the file unreadable",
                   path, first.get());
    return false;
}

// How many lines of group name key (a key named twice has two).
guint lines_of_key(GKeyFile *key_file, const char *group, const char *key) noexcept {
    GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, nullptr));
    guint lines = 0;
    for (gchar **k = keys.get(); k != nullptr && *k != nullptr; ++k) {
        lines += strcmp(*k, key) == 0 ? 1 : 0;
    }
    return lines;
}

}  // namespace

const char *unstorable_value_reason(const char *value) noexcept {
    // Written as it is, and then refused by every read of the key.
    if (!g_utf8_validate(value, -1, nullptr)) {
        return "is not valid UTF-8";
    }
    // The writer escapes a leading space, tab, line feed and carriage
    // return, but not a form feed, and the reader skips the white space
    // after the '=': the value would lose its first byte.
    if (value[0] == '\f') {
        return "begins with a form feed, which the key file cannot keep";
    }
    return nullptr;
}

bool remove_every_key(GKeyFile *key_file, const char *group, const char *key,
                      GError **error) noexcept {
    // GLib keeps every line of a key that a file names more than once but
    // finds only the last, so removing the key drops that line alone and
    // the next load finds the one before it.  Written out and read in
    // again, the earlier line is the one found, and is removed in turn.
    const guint lines = lines_of_key(key_file, group, key);
    if (!g_key_file_remove_key(key_file, group, key, error)) {
        return false;
    }
    for (guint removed = 1; removed < lines; ++removed) {
        gsize length = 0;
        GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
        if (!g_key_file_load_from_data(
                key_file, data.get(), length,
                static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                error) ||
            !g_key_file_remove_key(key_file, group, key, error)) {
            return false;
        }
    }
    return true;
}

bool save_key_file(GKeyFile *key_file, const char *path) noexcept {
    if (!loads_back(key_file, path)) {
        return false;
    }
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    ErrorSlot error;
    if (!confutils_set_file_contents_with_sync(path, data.get(), length, error.out())) {
        log_and_record(CERT_UTIL_ERROR, "Failed to save '%s': %s", path, error.message());
        return false;
    }
    return true;
}

}  // namespace certutil
