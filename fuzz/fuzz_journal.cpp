// SPDX-License-Identifier: MIT
// certstore's journal: parsed, then settled against arbitrary store files,
// as every command settles it once it holds the store lock.  Settling
// changes nothing but the journal's own id: every other id's registry entry
// and property record, every file of the store folder other than the ones
// the journal names, and every file another id's entry names stay as they
// were.  Settling a second time gives the same store and the same result.
// A journal of the current format that parses prints back to text that
// parses to the same.
//
// Input: a flag byte (bit 0: a journal is laid down), then NUL-separated
// fields: the journal, the registry, the properties file, then names of
// files made in the store folder (each holding its own name).
#include "fuzz_support.h"

#include "cert_util.h"
#include "store/journal.h"
#include "store/leftovers.h"
#include "store/store_file.h"
#include "store/transaction.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>

using namespace fuzzing;
using namespace certstore;

namespace {

constexpr size_t kMaxFiles = 8;

struct Files {
    std::map<std::string, std::string> contents;  // store folder: name -> bytes
    std::optional<std::string> registry;
    std::optional<std::string> properties;
    bool journal = false;
    bool operator==(const Files &o) const {
        return contents == o.contents && registry == o.registry && properties == o.properties &&
               journal == o.journal;
    }
};

std::optional<std::string> read_whole(const std::string &path) {
    gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) {
        return std::nullopt;
    }
    const GCharPtr owned(data);
    return std::string(data, length);
}

bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < 200;
}

Files current_files() {
    Files files;
    const std::string folder = store_folder();
    GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            path != cert_util_get_cert_conf_full() && !is_temp_name(name) &&
            !is_library_temp_name(name)) {
            files.contents[name] = read_whole(path).value_or("");
        }
    }
    if (dir != nullptr) {
        g_dir_close(dir);
    }
    files.registry = read_whole(cert_util_get_cert_conf_full());
    files.properties = read_whole(cert_util_get_properties_conf_full());
    struct stat st {};
    files.journal = lstat(journal_path().c_str(), &st) == 0;
    return files;
}

// Every registry entry and record, of ids other than id.
struct Others {
    std::optional<RegistryEntries> entries;
    std::optional<std::vector<Record>> records;
};

bool same_records(const std::vector<Record> &a, const std::vector<Record> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].values != b[i].values) {
            return false;
        }
    }
    return true;
}

Others others_of(const std::string &id) {
    Others out;
    if (Result<RegistryEntries> entries = read_registry(); entries.ok()) {
        out.entries.emplace();
        for (const auto &entry : entries.value()) {
            if (entry.first != id) {
                out.entries->push_back(entry);
            }
        }
    }
    std::vector<Record> records;
    if (read_records(nullptr, &records).ok()) {
        out.records.emplace();
        for (Record &record : records) {
            if (!record.id || *record.id != id) {
                out.records->push_back(std::move(record));
            }
        }
    }
    return out;
}

// Settles as a command does (the store lock, then the journal and the
// leftovers); the failure's message, if any.
std::optional<std::string> settle_once() {
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    return lock.ok() ? std::nullopt : std::optional<std::string>(lock.failure().message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_store_target();
    capture_library_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool with_journal = (data[0] & 1) != 0;
    const std::vector<std::string> fields = split(data + 1, size - 1, '\0', 3 + kMaxFiles);
    const std::string journal_text_in = fields[0];

    const std::optional<Journal> parsed = parse_journal(journal_text_in);
    if (parsed && parsed->version == 2) {
        const std::string printed = journal_text(*parsed);
        const std::optional<Journal> again = parse_journal(printed);
        FUZZ_CHECK(again && journal_text(*again) == printed);
    }

    scratch::wipe_store();
    scratch::make_store_dirs();
    if (fields.size() > 1) {
        scratch::write_file(cert_util_get_cert_conf_full(), fields[1]);
    }
    if (fields.size() > 2) {
        scratch::write_file(cert_util_get_properties_conf_full(), fields[2]);
    }
    for (size_t i = 3; i < fields.size(); ++i) {
        const std::string path = store_folder() + "/" + fields[i];
        if (plain_name(fields[i]) && path != cert_util_get_cert_conf_full()) {
            scratch::write_file(path.c_str(), fields[i]);
        }
    }
    const std::string victim = std::string(cert_util_get_cert_root_path()) + "mgmt/ca/victim.pem";
    scratch::write_file(victim.c_str(), "victim");
    if (with_journal) {
        scratch::write_file(journal_path().c_str(), journal_text_in);
    }

    // What the journal's id may change: its entry, its record, the files its
    // steps name, unless another id's entry names them.
    const std::string id = parsed ? parsed->id : std::string();
    const Files before = current_files();
    const Others others = others_of(id);
    std::set<std::string> own_files;
    if (parsed && with_journal) {
        for (const Step &step : parsed->steps) {
            if (!step.path.empty() &&
                (!others.entries || !other_owner(*others.entries, id, step.path))) {
                own_files.insert(step.path);
            }
        }
    }

    const std::optional<std::string> first = settle_once();
    const Files after = current_files();
    for (const auto &[name, contents] : before.contents) {
        const auto found = after.contents.find(name);
        if (own_files.count(store_folder() + "/" + name) != 0 && found == after.contents.end()) {
            continue;
        }
        FUZZ_CHECK(found != after.contents.end() && found->second == contents);
    }
    FUZZ_CHECK(read_whole(victim) == std::string("victim"));
    FUZZ_CHECK(after.registry.has_value() == before.registry.has_value());
    FUZZ_CHECK(after.properties.has_value() == before.properties.has_value());
    const Others others_after = others_of(id);
    if (others.entries && others_after.entries) {
        FUZZ_CHECK(*others.entries == *others_after.entries);
    }
    if (others.records && others_after.records) {
        FUZZ_CHECK(same_records(*others.records, *others_after.records));
    }
    if (!first) {
        FUZZ_CHECK(!after.journal);
    } else if (first->compare(0, 13, "cannot settle") == 0 ||
               first->compare(0, 12, "the journal ") == 0) {
        // A journal that is refused, or cannot be settled now, stays.
        FUZZ_CHECK(after.journal);
    }

    const std::optional<std::string> second = settle_once();
    FUZZ_CHECK(current_files() == after);
    FUZZ_CHECK(second == first);
    return 0;
}
