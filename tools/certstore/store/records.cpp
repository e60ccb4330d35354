// SPDX-License-Identifier: MIT
// The tool's calls into the store core and the library: log capture,
// failures, and reading the registry and the property records of the store
// of this run (store_context.h) into plain C++ values.  The registry and the
// records are read and changed through the store core, the code behind the
// library's own calls, given this run's files: the same messages, the same
// locks and the same bytes as the library's calls on the device's store.
#include "store/records.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/record_rules.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/store_lock.h"

#include "cert_util.h"
#include "store_core.h"

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace certstore {

const std::string &Record::value(Property p) const {
    static const std::string kNone;
    return values[p] ? *values[p] : kNone;
}

KeySet identity_keys() {
    KeySet keys;
    for (const Property p : kIdentityKeys) {
        keys.set(p);
    }
    return keys;
}

bool same_identity(const Record &record, const PropertyValues &values) {
    for (const Property p : kIdentityKeys) {
        if (!record.values[p] || *record.values[p] != values[p]) {
            return false;
        }
    }
    return true;
}

namespace {

std::vector<std::string> g_log_lines;

using LoadedFilePtr = std::unique_ptr<certutil::LoadedFile, FnDeleter<certutil::free_loaded_file>>;

// A loaded file kept until the process ends.  The process ends right after
// its command, and freeing a key file of thousands of groups costs about as
// much as writing it: no destructor runs at exit.  The file stays reachable
// from here until then, so a leak checker does not count it; a reset frees
// the one before.
class KeptCopy {
public:
    void reset(certutil::LoadedFile *file) noexcept {
        const LoadedFilePtr before(file_);
        file_ = file;
    }
    certutil::LoadedFile *get() const noexcept { return file_; }

private:
    certutil::LoadedFile *file_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<KeptCopy>, "nothing runs at exit");

// The registry and the properties file as this run's reads loaded them,
// where it changes the store (load_once_for()); none otherwise.
KeptCopy g_registry_copy;
KeptCopy g_properties_copy;

void keep_log_line(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    std::string line = message != nullptr ? message : "";
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    g_log_lines.push_back(line);
}

void free_registry_array(GPtrArray *array) { certutil::free_string_array(array); }

using OwnedArray = std::unique_ptr<GPtrArray, FnDeleter<g_ptr_array_unref>>;
using RegistryArray = std::unique_ptr<GPtrArray, FnDeleter<free_registry_array>>;

std::optional<std::string> element(GPtrArray *array, guint index) {
    if (index >= array->len || g_ptr_array_index(array, index) == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char *>(g_ptr_array_index(array, index)));
}

// Finds the record of id (every record without id) and appends the ids to
// ids, if given, without reading any value, so that no damaged value fails it.
int find_groups(const char *id, GPtrArray *ids) {
    GPtrArray *const none[kPropertyCount] = {};
    return certutil::read_properties(store().location(), id, ids, none, g_properties_copy.get());
}

}  // namespace

void load_once_for(LoadFor change) {
    // Both changes of the registry load it without its comments.
    g_registry_copy.reset(certutil::new_loaded_file(G_KEY_FILE_NONE));
    g_properties_copy.reset(certutil::new_loaded_file(
        change == LoadFor::kStore ? G_KEY_FILE_KEEP_COMMENTS : G_KEY_FILE_NONE));
}

void capture_library_log() { g_log_set_default_handler(keep_log_line, nullptr); }

Status call_library(const std::string &what, const std::function<int()> &call) {
    // The store core keeps its own error state, the library its own: the
    // call records in one of them.
    certutil::clear_error();
    cert_util_clear_error();
    g_log_lines.clear();
    if (call() == 0) {
        return success();
    }
    if (certutil::error_code() != CERT_UTIL_OK && certutil::error_message() != nullptr) {
        return Failure{certutil::error_code(), printable(certutil::error_message())};
    }
    if (cert_util_error_code() != CERT_UTIL_OK && cert_util_error_msg() != nullptr) {
        return Failure{cert_util_error_code(), printable(cert_util_error_msg())};
    }
    std::string text;
    for (const std::string &line : g_log_lines) {
        text += (text.empty() ? "" : "; ") + printable(line);
    }
    return fail(text.empty() ? what : text);
}

void announce_service_lock_wait() {
    static bool announced = false;
    if (announced) {
        return;
    }
    if (service_lock_busy()) {
        fprintf(stderr,
                "certstore: waiting for the service lock on %s, held by another "
                "program (the library gives up after about 32 s)\n",
                store().properties.c_str());
        announced = true;
    }
}

// The certificate in the file at path and its properties, its subject
// checked by the library.
Result<Candidate> read_candidate(const std::string &path, bool ca, bool first) {
    CertificateFileOptions reading;
    reading.first = first;
    reading.first_option = "--first";
    Result<X509Ptr> cert = read_certificate_file(path, reading);
    if (!cert.ok()) {
        return cert.failure();
    }
    PropertyValues v =
        derive_properties(cert.value().get(), ca ? cert_util_type_ca() : cert_util_type_cert());
    if (const std::optional<std::string> fault = certificate_fault(cert.value().get(), v)) {
        return fail(quoted_path(path) + " is refused: " + *fault);
    }
    const Status valid = call_library("field too long", [&] {
        return cert_util_validate_dn(v[prop::s_ST].c_str(), v[prop::s_L].c_str(),
                                     v[prop::s_O].c_str(), v[prop::s_OU].c_str(),
                                     v[prop::s_CN].c_str());
    });
    if (!valid.ok()) {
        return Failure{valid.failure().code, "the subject of " + quoted_path(path) +
                                                 " is refused: " + valid.failure().message};
    }
    return Candidate{std::move(cert.value()), std::move(v)};
}

Result<RegistryEntries> read_registry() {
    GPtrArray *id_array = nullptr;
    GPtrArray *file_array = nullptr;
    const Status listed = call_library("cannot list the registry", [&] {
        return certutil::list_registry(store().location(), &id_array, &file_array,
                                       g_registry_copy.get());
    });
    const RegistryArray ids(id_array);
    const RegistryArray files(file_array);
    if (!listed.ok()) {
        return listed.failure();
    }
    RegistryEntries entries;
    for (guint i = 0; i < ids->len && i < files->len; ++i) {
        entries.emplace_back(element(ids.get(), i).value_or(""),
                             element(files.get(), i).value_or(""));
    }
    return entries;
}

Status read_records(const char *id, std::vector<Record> *out, const KeySet &keys) {
    // a[0] takes the ids, a[1 + k] the values of key k, if it is wanted.
    std::array<OwnedArray, kPropertyCount + 1> arrays;
    GPtrArray *a[kPropertyCount + 1];
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (i == 0 || keys.test(i - 1)) {
            arrays[i].reset(g_ptr_array_new_with_free_func(g_free));
        }
        a[i] = arrays[i].get();
    }
    announce_service_lock_wait();
    const Status read = call_library("cannot read the properties", [&] {
        GPtrArray *values[kPropertyCount];
        std::copy(a + 1, a + 1 + kPropertyCount, values);
        return certutil::read_properties(store().location(), id, a[0], values,
                                         g_properties_copy.get());
    });
    out->clear();
    out->reserve(a[0]->len);
    for (guint row = 0; row < a[0]->len; ++row) {
        Record record;
        record.id = element(a[0], row);
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            if (a[k + 1] != nullptr) {
                record.values[k] = element(a[k + 1], row);
            }
        }
        out->push_back(std::move(record));
    }
    return read;
}

Result<std::vector<std::optional<std::string>>> record_ids() {
    OwnedArray ids(g_ptr_array_new_with_free_func(g_free));
    announce_service_lock_wait();
    const Status found =
        call_library("cannot read the properties", [&] { return find_groups(nullptr, ids.get()); });
    if (!found.ok()) {
        return found.failure();
    }
    std::vector<std::optional<std::string>> out;
    for (guint i = 0; i < ids->len; ++i) {
        out.push_back(element(ids.get(), i));
    }
    return out;
}

Result<std::vector<Record>> read_all_records(const KeySet &keys) {
    std::vector<Record> out;
    const Status whole = read_records(nullptr, &out, keys);
    if (whole.ok()) {
        return out;
    }
    // A service lock that another program still holds made the read give up:
    // reading again would only wait as long once more, record by record.
    if (service_lock_busy()) {
        return whole.failure();
    }
    // Some record cannot be read whole: list the ids alone (no value is
    // read), then read each record by itself.
    Result<std::vector<std::optional<std::string>>> ids = record_ids();
    if (!ids.ok()) {
        return ids.failure();
    }
    out.clear();
    for (const std::optional<std::string> &id : ids.value()) {
        Record record;
        record.id = id;
        if (!record.id) {
            record.problem = "the record's name does not decode to an id";
        } else {
            std::vector<Record> one;
            const Status read = read_records(record.id->c_str(), &one, keys);
            if (!one.empty()) {
                record.values = one.front().values;
            }
            if (!read.ok()) {
                record.problem = read.failure().message;
            }
        }
        out.push_back(std::move(record));
    }
    return out;
}

Result<std::string> registered_file(const std::string &id) {
    GChars file;
    const Status found = call_library("cannot look up " + quoted(id) + " in the registry", [&] {
        file.reset(certutil::file_of_id(store().location(), id.c_str()));
        return file ? 0 : 1;
    });
    if (!found.ok()) {
        return found.failure();
    }
    return std::string(file.get());
}

Result<std::string> key_engine(const std::string &id) {
    // The engine answer comes from the C allocator, not GLib's.
    std::unique_ptr<char, FnDeleter<free>> engine;
    announce_service_lock_wait();
    const Status told = call_library("cannot tell the key engine of " + quoted(id), [&] {
        engine.reset(certutil::cert_engine(store().location(), id.c_str()));
        return engine ? 0 : 1;
    });
    if (!told.ok()) {
        return told.failure();
    }
    return std::string(engine.get());
}

namespace {

Result<Store> read_store_once(const KeySet &keys) {
    Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    between_reads();
    Result<std::vector<Record>> records = read_all_records(keys);
    if (!records.ok()) {
        return records.failure();
    }
    return Store{std::move(registry.value()), std::move(records.value())};
}

}  // namespace

Result<Store> read_store(const KeySet &keys) {
    std::optional<Result<Store>> read;
    const Status checked = read_consistently([&read, &keys]() -> Status {
        read.emplace(read_store_once(keys));
        if (!read->ok()) {
            return read->failure();
        }
        return success();
    });
    if (!checked.ok() && read && read->ok()) {
        return checked.failure();  // the store kept changing
    }
    return std::move(*read);
}

const Record *find_record(const std::vector<Record> &records, const std::string &id) {
    for (const Record &record : records) {
        if (record.id && *record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

const std::string *find_file(const RegistryEntries &entries, const std::string &id) {
    for (const auto &entry : entries) {
        if (entry.first == id) {
            return &entry.second;
        }
    }
    return nullptr;
}

// ---- The store's changes -------------------------------------------------------

Status add_to_registry(const std::string &id, const std::string &file_name) {
    return call_library("cannot add the registry entry", [&] {
        return certutil::add_to_registry(store().location(), id.c_str(), file_name.c_str(),
                                         g_registry_copy.get());
    });
}

Status remove_from_registry(const std::string &id) {
    return call_library("cannot remove the registry entry", [&] {
        return certutil::remove_from_registry(store().location(), id.c_str(),
                                              g_registry_copy.get());
    });
}

Status store_properties(const std::string &id, const PropertyValues &v) {
    announce_service_lock_wait();
    return call_library("cannot store the properties", [&] {
        const char *values[kPropertyCount];
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            values[k] = v[k].c_str();
        }
        return certutil::store_properties(store().location(), id.c_str(), values,
                                          g_properties_copy.get());
    });
}

Status remove_from_properties(const std::string &id) {
    return call_library("cannot remove the properties", [&] {
        return certutil::remove_properties(store().location(), id.c_str(), g_properties_copy.get());
    });
}

std::optional<std::string> other_owner(const RegistryEntries &registry, const std::string &id,
                                       const std::string &path) {
    for (const auto &[other, name] : registry) {
        if (other != id && registered_path(name) == path) {
            return other;
        }
    }
    return std::nullopt;
}

RegistryIndex::RegistryIndex(RegistryEntries entries) : entries_(std::move(entries)) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        first_of_id_.emplace(entries_[i].first, i);
        entries_of_path_[registered_path(entries_[i].second)].push_back(i);
    }
}

const std::string *RegistryIndex::file_of(const std::string &id) const {
    const auto found = first_of_id_.find(id);
    return found == first_of_id_.end() ? nullptr : &entries_[found->second].second;
}

std::optional<std::string> RegistryIndex::other_owner(const std::string &id,
                                                      const std::string &path) const {
    const auto found = entries_of_path_.find(path);
    if (found != entries_of_path_.end()) {
        for (const std::size_t i : found->second) {
            if (entries_[i].first != id) {
                return entries_[i].first;
            }
        }
    }
    return std::nullopt;
}

Status edit_registry(const std::vector<EntryEdit> &edits) {
    if (edits.empty()) {
        return success();
    }
    std::vector<certutil::EntryChange> changes;
    for (const EntryEdit &edit : edits) {
        changes.push_back({edit.id.c_str(), edit.file_name ? edit.file_name->c_str() : nullptr});
    }
    return call_library("cannot change the registry", [&] {
        return certutil::change_registry(store().location(), changes.data(), changes.size(),
                                         g_registry_copy.get());
    });
}

Status edit_records(const std::vector<RecordEdit> &edits) {
    if (edits.empty()) {
        return success();
    }
    struct Row {
        const char *values[kPropertyCount];
    };
    std::vector<Row> rows(edits.size());
    std::vector<certutil::RecordChange> changes;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const RecordEdit &edit = edits[i];
        if (edit.values) {
            for (std::size_t k = 0; k < kPropertyCount; ++k) {
                rows[i].values[k] = (*edit.values)[k].c_str();
            }
        }
        changes.push_back({edit.id.c_str(), edit.values ? &rows[i].values : nullptr});
    }
    announce_service_lock_wait();
    return call_library("cannot change the properties", [&] {
        return certutil::change_properties(store().location(), changes.data(), changes.size(),
                                           g_properties_copy.get());
    });
}

}  // namespace certstore
