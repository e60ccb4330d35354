// SPDX-License-Identifier: MIT
// Helpers shared by the properties tests: the record's keys, a whole set of
// output arrays, and values for a store.
#ifndef CERTUTIL_TEST_PROPERTIES_FIXTURE_H
#define CERTUTIL_TEST_PROPERTIES_FIXTURE_H

#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/property_keys.h"

#include "cert_util.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace proptest {

inline const char *const kPath = certtest::kProperties.c_str();

inline constexpr const auto &kKeys = certtest::kPropertyKeys;

inline int key_index(const std::string &key) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (key == kKeys[i]) {
            return static_cast<int>(i);
        }
    }
    ADD_FAILURE() << "no property key '" << key << "'";
    return 0;
}

// Element i of a, or (with a failure) a text that says it is missing, so
// that a short array fails the test instead of crashing it.
inline const char *element(const GPtrArray *a, guint i) {
    if (a == nullptr || i >= a->len) {
        ADD_FAILURE() << "no element " << i << " in an array of " << (a != nullptr ? a->len : 0);
        return "<missing element>";
    }
    return static_cast<const char *>(g_ptr_array_index(a, i));
}

// The 26 output arrays of a read (ids first), each freeing its elements.
// A slot can be switched off (passed as NULL).
class Arrays {
public:
    Arrays() {
        for (GPtrArray *&a : arrays_) {
            a = g_ptr_array_new_with_free_func(g_free);
        }
    }
    Arrays(const Arrays &) = delete;
    Arrays &operator=(const Arrays &) = delete;
    ~Arrays() {
        for (GPtrArray *a : arrays_) {
            if (a != nullptr) {
                g_ptr_array_unref(a);
            }
        }
    }

    // Slot 0 is the id array, slot n the array of key n (1-based).
    GPtrArray *slot(int n) const { return arrays_[n]; }
    GPtrArray *ids() const { return arrays_[0]; }
    GPtrArray *of(const std::string &key) const { return arrays_[key_index(key) + 1]; }
    void drop(const std::string &key) {
        GPtrArray *&a = arrays_[key_index(key) + 1];
        g_ptr_array_unref(a);
        a = nullptr;
    }

    int read(const char *id) const {
        GPtrArray *const *a = arrays_.data();
        return cert_util_get_properties(id, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                        a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16],
                                        a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24],
                                        a[25]);
    }

    // The elements of one array; NULL elements as nullopt.
    static std::vector<std::optional<std::string>> items(GPtrArray *a) {
        std::vector<std::optional<std::string>> out;
        for (guint i = 0; i < a->len; ++i) {
            const char *s = static_cast<const char *>(g_ptr_array_index(a, i));
            out.push_back(s != nullptr ? std::optional<std::string>(s) : std::nullopt);
        }
        return out;
    }

private:
    std::array<GPtrArray *, 26> arrays_{};
};

// The 25 values of a store; nullopt is passed as NULL.
struct Record {
    std::array<std::optional<std::string>, 25> values;

    // A record whose every value names its key and tag ("s_CN-a"), the
    // "type" being "cert".
    static Record tagged(const std::string &tag) {
        Record r;
        for (size_t i = 0; i < kKeys.size(); ++i) {
            r.values[i] = std::string(kKeys[i]) + "-" + tag;
        }
        r.values[0] = "cert";
        return r;
    }
    static Record all_null() { return Record{}; }

    Record &set(const std::string &key, std::optional<std::string> value) {
        values[key_index(key)] = std::move(value);
        return *this;
    }

    int store(const char *id) const {
        const char *v[25];
        for (size_t i = 0; i < values.size(); ++i) {
            v[i] = values[i] ? values[i]->c_str() : nullptr;
        }
        return cert_util_set_properties(id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
                                        v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16],
                                        v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24]);
    }
};

// The properties file with the given contents (folders created).
inline void write_properties(const std::string &contents) { certtest::write_file(kPath, contents); }

// A group of the file holding every key of the record as "<key>-<tag>",
// except those named in missing.
inline std::string group_text(const std::string &group, const std::string &tag,
                              const std::vector<std::string> &missing = {}) {
    std::string out = "[" + group + "]\n";
    for (const char *key : kKeys) {
        bool skip = false;
        for (const std::string &m : missing) {
            skip = skip || m == key;
        }
        if (!skip) {
            out += std::string(key) + "=" + key + "-" + tag + "\n";
        }
    }
    return out;
}

// The message GLib itself gives when it loads the properties file as it is
// now ("" if it loads).
inline std::string glib_load_message(GKeyFileFlags flags) {
    GKeyFile *key_file = g_key_file_new();
    GError *error = nullptr;
    g_key_file_load_from_file(key_file, kPath, flags, &error);
    std::string message = error != nullptr ? error->message : "";
    g_clear_error(&error);
    g_key_file_free(key_file);
    return message;
}

using certtest::open_descriptors;

}  // namespace proptest

#endif  // CERTUTIL_TEST_PROPERTIES_FIXTURE_H
