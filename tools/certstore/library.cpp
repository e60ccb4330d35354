// SPDX-License-Identifier: MIT
// The tool's calls into the library: log capture, failures, and reading the
// registry and the property records into plain C++ values.
#include "certstore.h"

#include "cert_util.h"

#include <cstdlib>
#include <cstring>

namespace certstore {

// Wraps the library's C calls so that the tool gets strings, records and failures that own their
// memory. The wrappers follow one pattern: begin_call() clears the library's error and the
// captured log lines, the library is called, and call_failure() turns what the call left behind
// into a Failure. The log lines are shared by the whole process, so a failure must be built before
// the next call begins. Property records are read in bulk first, and one by one only when the bulk
// read fails.
const std::array<const char *, kPropertyCount> kPropertyKeys = {
    "type", "serial_no", "version", "sign_algorithm", "key", "key_len",
    "key_algorithm", "s_C", "s_ST", "s_L", "s_O", "s_OU", "s_CN", "i_C",
    "i_ST", "i_L", "i_O", "i_OU", "i_CN", "not_before", "not_after",
    "signature", "key_usage", "ext_key_usage", "pem",
};

// An absent value and an empty one look alike here; code that must tell them apart has to test
// values[p] itself. The static string keeps the returned reference valid when there is no value.
const std::string &Record::value(Property p) const {
    static const std::string kNone;
    return values[p] ? *values[p] : kNone;
}

// Issuer and serial number together identify a certificate. A value absent from the record never
// matches, not even an empty wanted value, so an incomplete record is not taken for the same
// certificate.
bool same_identity(const Record &record, const PropertyValues &values) {
    for (Property p : {kSerialNo, kIssuerC, kIssuerST, kIssuerL, kIssuerO,
                       kIssuerOU, kIssuerCN}) {
        if (!record.values[p] || *record.values[p] != values[p]) {
            return false;
        }
    }
    return true;
}

namespace {

std::vector<std::string> g_log_lines;

void keep_log_line(const gchar *, GLogLevelFlags, const gchar *message,
                   gpointer) {
    std::string line = message != nullptr ? message : "";
    // call_failure() joins the lines into one message with "; ", which a trailing line feed would
    // break up.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    g_log_lines.push_back(line);
}

struct CFreeDeleter {
    void operator()(char *p) const { free(p); }
};

struct PtrArrayDeleter {
    void operator()(GPtrArray *array) const { g_ptr_array_unref(array); }
};
using OwnedArray = std::unique_ptr<GPtrArray, PtrArrayDeleter>;

// The library allocates these arrays and hands them back through &array; the destructor releases
// them on the failure path too.
struct RegistryArray {
    GPtrArray *array = nullptr;
    ~RegistryArray() { cert_util_ptr_array_destroy(array); }
};

// An index past the end and a NULL entry both give nullopt, so callers may walk arrays of unequal
// length by one index. The string is a copy and outlives the array.
std::optional<std::string> element(GPtrArray *array, guint index) {
    if (index >= array->len || g_ptr_array_index(array, index) == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char *>(g_ptr_array_index(array, index)));
}

// Finds the record of id (every record without id) and appends the ids to
// ids, if given, without reading any value, so that no damaged value fails it.
int find_groups(const char *id, GPtrArray *ids) {
    return cert_util_get_properties(id, ids, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
}

}  // namespace

void capture_library_log() {
    g_log_set_default_handler(keep_log_line, nullptr);
}

void begin_call() {
    cert_util_clear_error();
    g_log_lines.clear();
}

// Prefers the library's own code and message, then the log lines captured since begin_call() (two
// lines "a" and "b" become "a; b"), and last the fallback. The latter two carry the general code
// CERT_UTIL_ERROR.
Failure call_failure(const std::string &fallback) {
    if (cert_util_error_code() != CERT_UTIL_OK && cert_util_error_msg() != nullptr) {
        return {cert_util_error_code(), cert_util_error_msg()};
    }
    std::string text;
    for (const std::string &line : g_log_lines) {
        text += (text.empty() ? "" : "; ") + line;
    }
    return {CERT_UTIL_ERROR, text.empty() ? fallback : text};
}

std::optional<Failure> read_registry(RegistryEntries *entries) {
    begin_call();
    RegistryArray ids, files;
    if (cert_util_get_ids_and_file_names(&ids.array, &files.array) != 0) {
        return call_failure("cannot list the registry");
    }
    entries->clear();
    for (guint i = 0; i < ids.array->len && i < files.array->len; ++i) {
        entries->emplace_back(element(ids.array, i).value_or(""),
                              element(files.array, i).value_or(""));
    }
    return std::nullopt;
}

std::optional<Failure> read_records(const char *id, std::vector<Record> *out) {
    // Slot 0 takes the ids and slot k + 1 the property with index k: "type" (0) arrives in a[1],
    // "pem" (24) in a[25]. The argument order of the call below must keep to this.
    std::array<OwnedArray, kPropertyCount + 1> arrays;
    for (OwnedArray &array : arrays) {
        array.reset(g_ptr_array_new_with_free_func(g_free));
    }
    GPtrArray *a[kPropertyCount + 1];
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        a[i] = arrays[i].get();
    }
    std::optional<Failure> failure;
    begin_call();
    if (cert_util_get_properties(id, a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                 a[7], a[8], a[9], a[10], a[11], a[12], a[13],
                                 a[14], a[15], a[16], a[17], a[18], a[19],
                                 a[20], a[21], a[22], a[23], a[24],
                                 a[25]) != 0) {
        failure = call_failure("cannot read the properties");
    }
    // Rows are copied out even after a failure: read_all_records() shows what could be read of a
    // damaged record beside its problem.
    out->clear();
    for (guint row = 0; row < a[0]->len; ++row) {
        Record record;
        record.id = element(a[0], row);
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            record.values[k] = element(a[k + 1], row);
        }
        out->push_back(std::move(record));
    }
    return failure;
}

std::optional<Failure> read_all_records(std::vector<Record> *out) {
    // No failure means that every record was read whole, so the slower way below is not needed.
    if (!read_records(nullptr, out)) {
        return std::nullopt;
    }
    // Some record cannot be read whole: list the ids alone (no value is
    // read), then read each record by itself.
    OwnedArray ids(g_ptr_array_new_with_free_func(g_free));
    begin_call();
    if (find_groups(nullptr, ids.get()) != 0) {
        return call_failure("cannot read the properties");
    }
    out->clear();
    for (guint i = 0; i < ids->len; ++i) {
        Record record;
        record.id = element(ids.get(), i);
        if (!record.id) {
            record.problem = "the record's name does not decode to an id";
        } else {
            std::vector<Record> one;
            const std::optional<Failure> failure = read_records(record.id->c_str(), &one);
            // Keep the values that were read although the call failed; the problem is noted beside
            // them, and the loop goes on, so one damaged record does not hide the others.
            if (!one.empty()) {
                record.values = one.front().values;
            }
            if (failure) {
                record.problem = failure->message;
            }
        }
        out->push_back(std::move(record));
    }
    return std::nullopt;
}

// False covers both an unknown id and a failed read; only *failure tells which. It is left
// untouched when the record is found.
bool has_record(const std::string &id, Failure *failure) {
    begin_call();
    if (find_groups(id.c_str(), nullptr) != 0) {
        *failure = call_failure("cannot read the properties");
        return false;
    }
    return true;
}

std::optional<std::string> registered_file(const std::string &id,
                                           Failure *failure) {
    begin_call();
    GChars file(cert_util_get_file_from_id(id.c_str()));
    if (!file) {
        *failure = call_failure("cannot look up '" + id + "' in the registry");
        return std::nullopt;
    }
    return std::string(file.get());
}

std::optional<std::string> key_engine(const std::string &id, Failure *failure) {
    begin_call();
    // The engine answer comes from the C allocator, not GLib's.
    std::unique_ptr<char, CFreeDeleter> engine(cert_util_get_cert_engine(id.c_str()));
    if (!engine) {
        *failure = call_failure("cannot tell the key engine of '" + id + "'");
        return std::nullopt;
    }
    return std::string(engine.get());
}

}  // namespace certstore
