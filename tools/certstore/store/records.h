// SPDX-License-Identifier: MIT
// certstore: calls into the store core and the library, and the registry and
// the property records of the store of this run as plain C++ values.
#ifndef CERTSTORE_STORE_RECORDS_H
#define CERTSTORE_STORE_RECORDS_H

#include "c_objects.h"
#include "cert_util.h"
#include "output/result.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace certstore {

// Routes the library's log lines into the tool, which shows them only when a
// call fails without recording a message (service lock, subject check).
void capture_library_log();
// One call into the library: clears the error state and the captured log,
// runs call (0 for success, as the library's int results), and turns a
// failure into the recorded message, else the logged lines, else what (a
// message of the tool's: printable already).  The library's text is made
// printable here.
Status call_library(const std::string &what, const std::function<int()> &call);
// Before a call that takes the library's service lock (the flock on the
// properties file): when another program holds it, says so on stderr, once,
// since the library then waits for it (about 32 s) before it gives up.
void announce_service_lock_wait();

// The keys of a record, in the library's order ("type" first, "pem" last),
// as the library's header lists them: prop::type .. prop::pem index the
// values of a record.
namespace prop {
#define CERTSTORE_PROPERTY_INDEX(key) key,
enum Property : std::size_t { CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_INDEX) };
#undef CERTSTORE_PROPERTY_INDEX
}  // namespace prop
using prop::Property;

#define CERTSTORE_PROPERTY_ONE(key) +1
constexpr std::size_t kPropertyCount = 0 CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_ONE);
#undef CERTSTORE_PROPERTY_ONE
static_assert(kPropertyCount == 25, "the help and the messages speak of 25 properties");

#define CERTSTORE_PROPERTY_NAME(key) #key,
inline constexpr std::array<const char *, kPropertyCount> kPropertyKeys = {
    CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_NAME)};
#undef CERTSTORE_PROPERTY_NAME

// The values that make two records the same certificate.
#define CERTSTORE_PROPERTY_INDEX(key) prop::key,
inline constexpr Property kIdentityKeys[] = {
    CERT_UTIL_PROPERTY_IDENTITY_KEYS(CERTSTORE_PROPERTY_INDEX)};
#undef CERTSTORE_PROPERTY_INDEX

using PropertyValues = std::array<std::string, kPropertyCount>;

// One record as read back: a value is missing where the library could not
// read it; the id is missing where its stored name does not decode.
struct Record {
    std::optional<std::string> id;
    std::array<std::optional<std::string>, kPropertyCount> values;
    // Why the record could not be read whole; its later values are missing.
    std::optional<std::string> problem;
    const std::string &value(Property p) const;
};

// Whether record holds the certificate of values: the same kIdentityKeys.
bool same_identity(const Record &record, const PropertyValues &values);

// The keys that a read of records asks the library for; the values of the
// others stay missing, and a damaged value of theirs fails no read.
using KeySet = std::bitset<kPropertyCount>;
inline const KeySet kAllKeys = KeySet().set();
// The keys that tell whether a record is the certificate of given values.
KeySet identity_keys();

using RegistryEntries = std::vector<std::pair<std::string, std::string>>;
// Lists the registry (ids and file names, in file order).
Result<RegistryEntries> read_registry();
// Reads the record of id, or all records when id is NULL; on failure out
// holds what was read before it.
Status read_records(const char *id, std::vector<Record> *out, const KeySet &keys = kAllKeys);
// Reads all records.  One that cannot be read whole is kept with what could be
// read and its problem, so that it hides no other record; fails only when the
// properties file cannot be read at all.
Result<std::vector<Record>> read_all_records(const KeySet &keys = kAllKeys);
// The ids of all records (undecodable ones missing), no value read, so that
// no damaged value fails it.
Result<std::vector<std::optional<std::string>>> record_ids();
// The registered file of id (code 4 for an id that has no entry).
Result<std::string> registered_file(const std::string &id);
// A run that changes the store loads each of its files once: from here on
// its reads load the registry and the properties file as its change of
// the records (a store or a remove) loads them and keep what they loaded,
// and a change is made from that where the file is still the one loaded
// (store_core.h), else from a load of its own.  Called under the exclusive
// store lock, before the reads.
enum class LoadFor { kStore, kRemove };
void load_once_for(LoadFor change);
// The store core's changes of the registry and the property records on
// the store of this run, as the library's cert_util_add_cert_to_cnf,
// cert_util_remove_cert_from_cnf, cert_util_set_properties and
// cert_util_remove_cert_from_properties make them (records.cpp, the one
// place that writes them).  store_properties() stores the 25 values as the
// record of id (a record there is replaced).
Status add_to_registry(const std::string &id, const std::string &file_name);
Status remove_from_registry(const std::string &id);
Status store_properties(const std::string &id, const PropertyValues &v);
Status remove_from_properties(const std::string &id);
// "e4sss" or "".
Result<std::string> key_engine(const std::string &id);

// The whole registry and every property record.
struct Store {
    RegistryEntries registry;
    std::vector<Record> records;
};
// Each file is read once: the registry, then the properties (the values of
// keys only).
Result<Store> read_store(const KeySet &keys = kAllKeys);
const Record *find_record(const std::vector<Record> &records, const std::string &id);
const std::string *find_file(const RegistryEntries &entries, const std::string &id);
// Another id whose registry entry names the file at path, if any.
std::optional<std::string> other_owner(const RegistryEntries &registry, const std::string &id,
                                       const std::string &path);
// The registry with its ids and registered paths looked up by hash, for
// the changes of many ids: find_file() and other_owner() in constant time.
class RegistryIndex {
public:
    explicit RegistryIndex(RegistryEntries entries = {});
    const RegistryEntries &entries() const { return entries_; }
    const std::string *file_of(const std::string &id) const;
    std::optional<std::string> other_owner(const std::string &id, const std::string &path) const;

private:
    RegistryEntries entries_;
    std::unordered_map<std::string, std::size_t> first_of_id_;
    std::unordered_map<std::string, std::vector<std::size_t>> entries_of_path_;
};
// Many changes in one load and one write of each file, in their order (the
// store core's change_registry and change_properties): an entry added (a
// file name) or removed (none), a record stored (values; the id's own
// record is replaced in its place) or removed (none).  Nothing is written
// where any change fails.
struct EntryEdit {
    std::string id;
    std::optional<std::string> file_name;
};
struct RecordEdit {
    std::string id;
    std::optional<PropertyValues> values;
};
Status edit_registry(const std::vector<EntryEdit> &edits);
Status edit_records(const std::vector<RecordEdit> &edits);

// A certificate to install and its properties.
struct Candidate {
    X509Ptr cert;
    PropertyValues values;
};
// The certificate in the file at path (read as install reads its input:
// --first takes the first of several) and its properties, of type "ca"
// where ca is set, else "cert"; refused where certificate_fault() says so
// or the library refuses its subject's field lengths.
Result<Candidate> read_candidate(const std::string &path, bool ca, bool first);

}  // namespace certstore

#endif  // CERTSTORE_STORE_RECORDS_H
