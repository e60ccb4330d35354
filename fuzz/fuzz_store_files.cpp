// SPDX-License-Identifier: MIT
// The registry and properties readers on arbitrary file contents.  A file
// that loads lists consistently, and one update and its removal leave every
// other entry as it was (or the change is refused because the file would
// not load again); one that does not load fails with a recorded error.
//
// Input: one selector byte (bit 0: the properties file rather than the
// registry), then the file's contents.
#include "fuzz_support.h"

#include "cert_util.h"

#include <algorithm>
#include <optional>
#include <utility>

using namespace fuzzing;

namespace {

// The id that the updates add and remove again.
constexpr const char kAddedId[] = "fuzz added";
// How many of the listed ids are also looked up one by one.
constexpr size_t kLookups = 8;

using Value = std::optional<std::string>;

// The elements of a library-made array, which is released.
std::vector<Value> take_strings(GPtrArray *array) {
    std::vector<Value> out;
    for (guint i = 0; i < array->len; ++i) {
        const auto *s = static_cast<const char *>(g_ptr_array_index(array, i));
        out.push_back(s != nullptr ? Value(s) : std::nullopt);
    }
    return out;
}

using Entry = std::pair<std::string, std::string>;  // id, file name
using Entries = std::vector<Entry>;

constexpr int kValueCount = 25;
constexpr int kSerial = 1;        // position of "serial_no"
constexpr int kFirstIssuer = 13;  // "i_C" ... "i_CN" follow

struct Record {
    Value id;
    std::vector<Value> values;
    bool operator==(const Record &other) const { return id == other.id && values == other.values; }
};
using Records = std::vector<Record>;

// How a listing must look after the added entry is set or removed.  In a
// file with a raw NUL or carriage return GLib's reader and writer disagree
// (a value's trailing '\r' is read back once it ends a written line), so
// there only the added entry itself is checked.
struct Expectation {
    bool exact;
};

bool is_added(const Entry &entry) { return entry.first == kAddedId; }
bool is_added(const Record &record) { return record.id == kAddedId; }

template <typename T>
std::vector<T> without_added(std::vector<T> items) {
    items.erase(
        std::remove_if(items.begin(), items.end(), [](const T &item) { return is_added(item); }),
        items.end());
    return items;
}

// items with the added item in the place of the old one, or behind all.
template <typename T>
std::vector<T> with_added(std::vector<T> items, const T &added) {
    const auto place =
        std::find_if(items.begin(), items.end(), [](const T &item) { return is_added(item); });
    if (place != items.end()) {
        *place = added;
    } else {
        items.push_back(added);
    }
    return items;
}

template <typename T>
void check_set(Expectation e, const std::optional<std::vector<T>> &after,
               const std::vector<T> &before, const T &added) {
    FUZZ_CHECK(after);
    if (e.exact) {
        FUZZ_CHECK(*after == with_added(before, added));
    } else {
        FUZZ_CHECK(std::find(after->begin(), after->end(), added) != after->end());
    }
}

template <typename T>
void check_removed(Expectation e, const std::optional<std::vector<T>> &after,
                   const std::vector<T> &before) {
    FUZZ_CHECK(after && *after == without_added(e.exact ? before : *after));
}

// The whole contents of the file at path; nullopt if it cannot be read.
std::optional<std::string> file_contents(const char *path) {
    gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &data, &length, nullptr)) {
        return std::nullopt;
    }
    std::string out(data, length);
    g_free(data);
    return out;
}

// ---- Registry -----------------------------------------------------------------

// The registry's entries; nullopt (with an error recorded) when the listing
// fails.
std::optional<Entries> list_registry() {
    GPtrArray *ids = nullptr;
    GPtrArray *files = nullptr;
    const int rc = cert_util_get_ids_and_file_names(&ids, &files);
    FUZZ_CHECK(ids != nullptr && files != nullptr);
    const std::vector<Value> id_values = take_strings(ids);
    const std::vector<Value> file_values = take_strings(files);
    cert_util_ptr_array_destroy(ids);
    cert_util_ptr_array_destroy(files);
    if (rc != 0) {
        FUZZ_CHECK(rc == 1 && cert_util_error_code() != CERT_UTIL_OK);
        return std::nullopt;
    }
    FUZZ_CHECK(cert_util_error_code() == CERT_UTIL_OK);
    FUZZ_CHECK(id_values.size() == file_values.size());
    Entries entries;
    for (size_t i = 0; i < id_values.size(); ++i) {
        FUZZ_CHECK(id_values[i] && file_values[i]);
        entries.emplace_back(*id_values[i], *file_values[i]);
    }
    return entries;
}

void check_registry(Expectation e) {
    const std::optional<Entries> before = list_registry();
    if (!before) {
        return;
    }
    // Each lookup finds the file that the listing shows for the id.
    for (size_t i = 0; i < std::min(before->size(), kLookups); ++i) {
        const std::string &id = (*before)[i].first;
        const auto first = std::find_if(before->begin(), before->end(),
                                        [&](const Entry &entry) { return entry.first == id; });
        GCharPtr file(cert_util_get_file_from_id(id.c_str()));
        FUZZ_CHECK(file && first->second == file.get());
    }
    // A key written twice by hand is listed twice, and GLib's key file can
    // address only its last line; the library never writes such a file.
    // Removing that id takes every line of it, and nothing else.
    std::vector<std::string> ids;
    for (const auto &entry : *before) {
        ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    const auto twice = std::adjacent_find(ids.begin(), ids.end());
    if (twice != ids.end()) {
        const std::string id = *twice;
        FUZZ_CHECK(cert_util_remove_cert_from_cnf(id.c_str()) == 0);
        const std::optional<Entries> after = list_registry();
        FUZZ_CHECK(after);
        const auto is_id = [&](const Entry &entry) { return entry.first == id; };
        FUZZ_CHECK(std::none_of(after->begin(), after->end(), is_id));
        if (e.exact) {
            Entries expected = *before;
            expected.erase(std::remove_if(expected.begin(), expected.end(), is_id), expected.end());
            FUZZ_CHECK(*after == expected);
        }
        return;
    }
    // An entry added and removed again changes nothing else.
    FUZZ_CHECK(cert_util_add_cert_to_cnf(kAddedId, "added.pem") == 0);
    check_set(e, list_registry(), *before, Entry(kAddedId, "added.pem"));
    FUZZ_CHECK(cert_util_remove_cert_from_cnf(kAddedId) == 0);
    check_removed(e, list_registry(), *before);
}

// ---- Properties ---------------------------------------------------------------

// The records read for id (NULL: all); nullopt (with an error recorded)
// when the read fails.
std::optional<Records> read_records(const char *id) {
    GPtrArray *a[1 + kValueCount];
    for (GPtrArray *&array : a) {
        array = g_ptr_array_new_with_free_func(g_free);
    }
    const int rc = scratch::read_properties(id, a);
    std::vector<Value> columns[1 + kValueCount];
    for (int i = 0; i <= kValueCount; ++i) {
        columns[i] = take_strings(a[i]);
        g_ptr_array_unref(a[i]);
    }
    if (rc != 0) {
        FUZZ_CHECK(rc == 1 && cert_util_error_code() != CERT_UTIL_OK);
        return std::nullopt;
    }
    FUZZ_CHECK(cert_util_error_code() == CERT_UTIL_OK);
    Records records(columns[0].size());
    for (size_t r = 0; r < records.size(); ++r) {
        records[r].id = columns[0][r];
        for (int i = 1; i <= kValueCount; ++i) {
            FUZZ_CHECK(columns[i].size() == records.size() && columns[i][r]);
            records[r].values.push_back(columns[i][r]);
        }
    }
    return records;
}

bool has_identity(const Record &record, const char *serial) {
    if (record.values[kSerial] != serial) {
        return false;
    }
    for (int i = kFirstIssuer; i < kFirstIssuer + 6; ++i) {
        if (record.values[i] != "") {
            return false;
        }
    }
    return true;
}

void check_properties(Expectation e) {
    const std::optional<Records> before = read_records(nullptr);
    if (!before) {
        return;
    }
    // Each record read alone is the record as read with all the others.
    size_t lookups = 0;
    for (const Record &record : *before) {
        if (record.id && lookups++ < kLookups) {
            const std::optional<Records> one = read_records(record.id->c_str());
            FUZZ_CHECK(one && one->size() == 1 && (*one)[0] == record);
        }
    }
    // A record stored and removed again changes nothing else; it is refused
    // only when a record with its identity is there.
    constexpr const char kSerialNo[] = "FUZZ-SERIAL";
    Record added{kAddedId, std::vector<Value>(kValueCount, std::string())};
    added.values[0] = "cert";
    added.values[kSerial] = kSerialNo;
    const bool taken = std::any_of(before->begin(), before->end(),
                                   [&](const Record &r) { return has_identity(r, kSerialNo); });
    cert_util_clear_error();
    const int stored =
        cert_util_set_properties(kAddedId, "cert", kSerialNo, "", "", "", "", "", "", "", "", "",
                                 "", "", "", "", "", "", "", "", "", "", "", "", "", "");
    if (taken) {
        FUZZ_CHECK(stored == 1 && cert_util_error_code() == CERT_UTIL_ALREADY_INSTALLED);
        cert_util_clear_error();
    } else {
        FUZZ_CHECK(stored == 0);
        check_set(e, read_records(nullptr), *before, added);
    }
    if (taken &&
        std::none_of(before->begin(), before->end(), [](const Record &r) { return is_added(r); })) {
        return;  // nothing to remove
    }
    // The removal may promote a group to first place whose key "Encoding"
    // GLib would read as the file's character set: then it is refused, and
    // the file is left as it was.  Either way the file still loads.
    const std::optional<std::string> file = file_contents(cert_util_get_properties_conf_full());
    cert_util_clear_error();
    if (cert_util_remove_cert_from_properties(kAddedId) == 0) {
        check_removed(e, read_records(nullptr), *before);
        return;
    }
    FUZZ_CHECK(cert_util_error_code() == CERT_UTIL_ERROR &&
               g_str_has_prefix(cert_util_error_msg(), "Refusing to save '"));
    FUZZ_CHECK(file_contents(cert_util_get_properties_conf_full()) == file);
    cert_util_clear_error();
    FUZZ_CHECK(read_records(nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_store_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool properties = (data[0] & 1) != 0;
    scratch::write_file(properties ? cert_util_get_properties_conf_full()
                                   : cert_util_get_cert_conf_full(),
                        data + 1, size - 1);
    const char *contents = reinterpret_cast<const char *>(data + 1);
    const Expectation e{memchr(contents, '\0', size - 1) == nullptr &&
                        memchr(contents, '\r', size - 1) == nullptr};
    cert_util_clear_error();
    if (properties) {
        check_properties(e);
    } else {
        check_registry(e);
    }
    cert_util_clear_error();
    return 0;
}
