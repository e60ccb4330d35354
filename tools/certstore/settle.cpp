// SPDX-License-Identifier: MIT
// Settling a journal (see settle.h): each step is looked at in the store,
// then undone or finished where it matches the journal, else left alone.
#include "settle.h"

#include "ca_folder.h"

#include "cert_util.h"
#include "test_step.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

namespace certstore {
namespace {


bool is_crl_file_step(const Step &step) {
    return (step.kind == StepKind::kCreateFile || step.kind == StepKind::kReplaceFile ||
            step.kind == StepKind::kRemoveFile) &&
           step.path == store().crl_file;
}

// Where a step stands in the store.
enum class State {
    kDone,
    kNotDone,
    kForeign,  // something that is not the journal's is there
};

struct Looked {
    State state;
    std::string why;  // kForeign: what is there instead
};

// What the looks at the steps see of the registry and the records: each
// file read at most once, when a step first needs it.  One view serves the
// look at every step of a journal before any change; a change is looked at
// again with a new one.
class StoreView {
public:
    Result<const RegistryIndex *> registry() {
        if (!registry_) {
            Result<RegistryEntries> read = read_registry();
            if (!read.ok()) {
                return read.failure();
            }
            registry_.emplace(std::move(read.value()));
        }
        return &*registry_;
    }
    // The ids of the records, each with its digest where it reads whole.
    using Digests = std::unordered_map<std::string, std::optional<std::string>>;
    Result<const Digests *> records() {
        if (!records_) {
            const Result<std::vector<Record>> read = read_all_records();
            if (!read.ok()) {
                return read.failure();
            }
            records_.emplace();
            for (const Record &record : read.value()) {
                if (record.id) {
                    records_->emplace(*record.id,
                                      record.problem ? std::nullopt : record_digest(record));
                }
            }
        }
        return &*records_;
    }

private:
    std::optional<RegistryIndex> registry_;
    std::optional<Digests> records_;
};

std::string what_of(const Journal &journal, const Step &step) {
    switch (step.kind) {
    case StepKind::kAddEntry:
    case StepKind::kRemoveEntry:
        return "the registry entry of " + quoted(id_of(journal, step));
    case StepKind::kStoreRecord:
    case StepKind::kRemoveRecord:
    case StepKind::kReplaceRecord:
        return "the property record of " + quoted(id_of(journal, step));
    case StepKind::kRecordCrlFile:
        return quoted_path(crl_record_path());
    default:
        return quoted_path(step.path);
    }
}

Result<Looked> look_at_entry(const Journal &journal, const Step &step, StoreView &view) {
    const Result<const RegistryIndex *> registry = view.registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    const bool adds = step.kind == StepKind::kAddEntry;
    const std::string *file = registry.value()->file_of(id_of(journal, step));
    if (file == nullptr) {
        return Looked{adds ? State::kNotDone : State::kDone, ""};
    }
    if (*file == step.file_name) {
        return Looked{adds ? State::kDone : State::kNotDone, ""};
    }
    return Looked{State::kForeign, "it names " + quoted_path(*file) + ", not " +
                                       quoted_path(step.file_name)};
}

// A replaced record is not done while it holds the old values, done once it
// holds the new ones; anything else (no record at all) is not the
// journal's.
Looked look_at_replaced_record(const Journal &journal, const Step &step, bool present,
                               const std::optional<std::string> &digest) {
    if (digest && digest == step.old_sha256) {
        return Looked{State::kNotDone, ""};
    }
    if (digest && digest == step.sha256) {
        return Looked{State::kDone, ""};
    }
    // An apply that changes only the type of a certificate takes its
    // record away before it stores the new one (the library refuses a
    // second record of one certificate): in between, there is none.
    if (!present && journal.command == CommandKind::kApply) {
        return Looked{State::kNotDone, ""};
    }
    return Looked{State::kForeign, present ? "its contents are not the ones the journal names"
                                           : "it is missing"};
}

Result<Looked> look_at_record(const Journal &journal, const Step &step, StoreView &view) {
    const Result<const StoreView::Digests *> records = view.records();
    if (!records.ok()) {
        return records.failure();
    }
    const auto found = records.value()->find(id_of(journal, step));
    const bool present = found != records.value()->end();
    const std::optional<std::string> digest = present ? found->second : std::nullopt;
    const bool stores = step.kind == StepKind::kStoreRecord;
    if (step.kind == StepKind::kReplaceRecord) {
        return look_at_replaced_record(journal, step, present, digest);
    }
    if (!present) {
        return Looked{stores ? State::kNotDone : State::kDone, ""};
    }
    if (step.sha256) {
        if (digest != step.sha256) {
            return Looked{State::kForeign, "its contents are not the ones the journal names"};
        }
    }
    return Looked{stores ? State::kDone : State::kNotDone, ""};
}

Result<Looked> look_at_file(const Journal &journal, const Step &step, StoreView &view) {
    const Result<std::optional<std::string>> digest = file_digest(step.path);
    if (!digest.ok()) {
        return digest.failure();
    }
    const std::optional<std::string> &now = digest.value();
    if (now) {
        const Result<const RegistryIndex *> registry = view.registry();
        if (!registry.ok()) {
            return registry.failure();
        }
        if (std::optional<std::string> why = not_the_ids_file(journal, step, *registry.value())) {
            return Looked{State::kForeign, *why};
        }
    }
    const bool matches = now && (!step.sha256 || *now == *step.sha256);
    const Looked foreign{State::kForeign, "its contents are not the ones the journal names"};
    switch (step.kind) {
    case StepKind::kCreateFile:
        return !now ? Looked{State::kNotDone, ""} : matches ? Looked{State::kDone, ""} : foreign;
    case StepKind::kRemoveFile:
        return !now ? Looked{State::kDone, ""} : matches ? Looked{State::kNotDone, ""} : foreign;
    default:  // kReplaceFile
        if (now && step.old_sha256 && *now == *step.old_sha256) {
            return Looked{State::kNotDone, ""};
        }
        return matches ? Looked{State::kDone, ""} : foreign;
    }
}

Result<Looked> look_at(const Journal &journal, const Step &step, StoreView &view) {
    switch (step.kind) {
    case StepKind::kAddEntry:
    case StepKind::kRemoveEntry:
        return look_at_entry(journal, step, view);
    case StepKind::kStoreRecord:
    case StepKind::kRemoveRecord:
    case StepKind::kReplaceRecord:
        return look_at_record(journal, step, view);
    case StepKind::kSyncCaFolder:
        // Made to match the store after the other steps (see settle()).
        return Looked{State::kDone, ""};
    case StepKind::kRecordCrlFile:
        // Likewise, to name what the journal's step of the CRL file leaves:
        // a journal without one has no say over the record.
        for (const Step &other : journal.steps) {
            if (is_crl_file_step(other)) {
                return Looked{State::kDone, ""};
            }
        }
        return Looked{State::kForeign, "the journal changes no CRL file"};
    default:
        return look_at_file(journal, step, view);
    }
}

Status remove_entry(const Journal &journal, const Step &step) {
    return call_library("cannot remove the registry entry",
                        [&] { return remove_from_registry(id_of(journal, step)); });
}

Status add_entry(const Journal &journal, const Step &step) {
    return call_library("cannot add the registry entry", [&] {
        return add_to_registry(id_of(journal, step), step.file_name);
    });
}

Status remove_record(const Journal &journal, const Step &step) {
    return call_library("cannot remove the properties", [&] {
        return remove_from_properties(id_of(journal, step));
    });
}

// Removes the step's file, unless it is not the id's: then *left says why.
Status remove_file(const Journal &journal, const Step &step, StoreView &view,
                   std::optional<std::string> *left) {
    const Result<const RegistryIndex *> registry = view.registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    *left = not_the_ids_file(journal, step, *registry.value());
    return *left ? success() : remove_file_durably(step.path);
}

Failure cannot(const char *how, const Journal &journal, const Step &step) {
    return fail(std::string("cannot ") + how + " the step " + step_name(step.kind) +
                          " of " + quoted(id_of(journal, step)) + ": what it needs is not kept");
}

// The certificate file of id that the journal's file step names, the CRL
// file aside (a replace of a CA may change it too); "" where none does.
std::string file_step_path(const Journal &journal, const std::string &id) {
    std::string path;
    for (const Step &other : journal.steps) {
        const bool file_step =
            other.kind == StepKind::kReplaceFile || other.kind == StepKind::kCreateFile;
        path = file_step && !is_crl_file_step(other) && id_of(journal, other) == id ? other.path
                                                                                    : path;
    }
    return path;
}

// The values of a replaced or stored record, finished: the properties of
// the certificate file at path (else the one the registry entry names),
// with the type ("cert" or "ca") whose record is the one the journal names.
// The file is the new one by then: the record is replaced after the file.
Result<PropertyValues> finished_record(const Journal &journal, const Step &step,
                                       const std::string &path) {
    if (!step.sha256) {
        return cannot("finish", journal, step);
    }
    const Result<X509Ptr> cert = read_certificate_file(path);
    if (!cert.ok()) {
        return cert.failure();
    }
    for (const char *type : {cert_util_type_cert(), cert_util_type_ca()}) {
        PropertyValues values = derive_properties(cert.value().get(), type);
        if (record_digest(values) == *step.sha256) {
            return values;
        }
    }
    return fail("cannot finish the step " + std::string(step_name(step.kind)) + " of " +
                quoted(id_of(journal, step)) + ": " + quoted_path(path) +
                " is not the certificate of the record that the journal names");
}

// Finishes a replaced or stored record (finished_record()).
Status store_replaced_record(const Journal &journal, const Step &step) {
    const std::string &id = id_of(journal, step);
    std::string path = file_step_path(journal, id);
    if (path.empty()) {
        const Result<std::string> file = registered_file(id);
        if (!file.ok()) {
            return file.failure();
        }
        path = registered_path(file.value());
    }
    const Result<PropertyValues> values = finished_record(journal, step, path);
    if (!values.ok()) {
        return values.failure();
    }
    Status stored = store_properties(id, values.value());
    if (!stored.ok() && stored.failure().code == CERT_UTIL_ALREADY_INSTALLED &&
        journal.command == CommandKind::kApply && step.kind == StepKind::kReplaceRecord) {
        // The same certificate as another type: the library keeps
        // one record of a certificate, so the old one goes first.
        if (Status removed = remove_record(journal, step); !removed.ok()) {
            return removed;
        }
        test_step("settled: a record taken away");
        stored = store_properties(id, values.value());
    }
    return stored;
}

// Finishes the CRL file of a remove of a CA, whose record is gone by then,
// or of a replace that takes a CA's key away, whose record is the new one
// by then (its step comes before the CRL file's): the file keeps the CRLs
// that a CA of the store still signs, where that is the file that the
// journal names.
Status finish_crl_file(const Journal &journal, const Step &step) {
    const Result<std::string> contents = crl_file_of_store_cas();
    if (!contents.ok()) {
        return contents.failure();
    }
    if (contents.value().empty() || sha256_hex(contents.value()) != *step.sha256) {
        return fail("cannot finish the step " + std::string(step_name(step.kind)) + " of " +
                              quoted(id_of(journal, step)) + ": " + quoted_path(step.path) +
                              " without the CRLs that no CA of the store signs is not the file "
                              "that the journal names");
    }
    return write_file_durably(step.path, contents.value(), {geteuid(), getegid(), 0644},
                              Publish::kReplace);
}

// What the CRL file's record names once the journal's step of the CRL
// file is settled: finished, what the step leaves; undone, what it found.
std::optional<std::string> settled_crl_digest(const Journal &journal, bool finished) {
    for (const Step &step : journal.steps) {
        if (!is_crl_file_step(step)) {
            continue;
        }
        switch (step.kind) {
        case StepKind::kCreateFile:
            return finished ? step.sha256 : std::nullopt;
        case StepKind::kReplaceFile:
            return finished ? step.sha256 : step.old_sha256;
        case StepKind::kRemoveFile:
            return finished ? std::nullopt : step.sha256;
        default:
            break;
        }
    }
    return std::nullopt;
}

// Finishes a file step from the contents staged for it (journal.h): a
// certificate's file takes the store's owner, the CRL file the running
// user's.  Nothing where none is staged.
std::optional<Status> finish_from_staged(const Step &step, Publish how) {
    const Result<std::optional<std::string>> staged = staged_contents(*step.sha256);
    if (!staged.ok()) {
        return Status(staged.failure());
    }
    if (!staged.value()) {
        return std::nullopt;
    }
    const FileOwner owner =
        is_crl_file_step(step) ? FileOwner{geteuid(), getegid(), 0644} : store_file_owner();
    return write_file_durably(step.path, *staged.value(), owner, how);
}


// Brings one step back (undo) or forward (finish).  Sets *left where the
// step's object is not the journal's to change.
Status settle_step(const Journal &journal, const Step &step, bool finish,
                   std::optional<std::string> *left) {
    StoreView view;
    const Result<Looked> looked = look_at(journal, step, view);
    if (!looked.ok()) {
        return looked.failure();
    }
    const State state = looked.value().state;
    if (state == State::kForeign) {
        *left = looked.value().why;
        return success();
    }
    if (state == (finish ? State::kDone : State::kNotDone)) {
        return success();
    }
    Status done = success();
    switch (step.kind) {
    case StepKind::kCreateFile:
        if (!finish) {
            done = remove_file(journal, step, view, left);
        } else if (step.sha256) {
            done = finish_from_staged(step, Publish::kCreate)
                       .value_or(Status(cannot("finish", journal, step)));
        } else {
            done = cannot("finish", journal, step);
        }
        break;
    case StepKind::kRemoveFile:
        done = finish ? remove_file(journal, step, view, left)
                       : Status(cannot("undo", journal, step));
        break;
    case StepKind::kReplaceFile:
        // Only the CRL file of a remove or a replace can be brought
        // forward: what it keeps follows from the store once the CA's
        // record is gone or replaced.  An apply's staged contents bring
        // any file forward.
        if (!finish) {
            done = cannot("undo", journal, step);
        } else if (std::optional<Status> staged = finish_from_staged(step, Publish::kReplace)) {
            done = *staged;
        } else if ((journal.command == CommandKind::kRemove ||
                    journal.command == CommandKind::kReplace) &&
                   is_crl_file_step(step)) {
            done = finish_crl_file(journal, step);
        } else {
            done = cannot("finish", journal, step);
        }
        break;
    case StepKind::kAddEntry:
        done = finish ? add_entry(journal, step) : remove_entry(journal, step);
        break;
    case StepKind::kRemoveEntry:
        done = finish ? remove_entry(journal, step) : add_entry(journal, step);
        break;
    case StepKind::kStoreRecord:
        // Finished from the id's file (an apply's, whose file steps come
        // first), as a replaced record is.
        done = !finish        ? remove_record(journal, step)
               : step.sha256 ? store_replaced_record(journal, step)
                             : Status(cannot("finish", journal, step));
        break;
    case StepKind::kRemoveRecord:
        done = finish ? remove_record(journal, step) : Status(cannot("undo", journal, step));
        break;
    case StepKind::kReplaceRecord:
        done = finish ? store_replaced_record(journal, step) : Status(cannot("undo", journal, step));
        break;
    case StepKind::kSyncCaFolder:
    case StepKind::kRecordCrlFile:
        break;
    }
    if (done.ok() && !*left) {
        test_step(finish ? "settled: a step finished" : "settled: a step undone");
    }
    return done;
}

// Finishes the steps of an apply that are not done (states, as view saw
// them before any change): each file as its step says, then every entry
// and every record at once, in one write of the registry and one of the
// properties file, so that a manifest of many ids costs each file one
// write, not one per id.  Each part looks first, so that settling again
// finishes what a stop in between left.
Status finish_apply(const Journal &journal, const std::vector<State> &states, StoreView &view,
                    std::vector<std::string> *left_alone) {
    std::unordered_map<std::string, std::string> new_files;
    for (const Step &step : journal.steps) {
        if ((step.kind == StepKind::kCreateFile || step.kind == StepKind::kReplaceFile) &&
            !is_crl_file_step(step)) {
            new_files[id_of(journal, step)] = step.path;
        }
    }
    std::vector<EntryEdit> entries;
    std::vector<RecordEdit> records;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const Step &step = journal.steps[i];
        const std::string &id = id_of(journal, step);
        if (states[i] == State::kDone) {
            continue;
        }
        switch (step.kind) {
        case StepKind::kCreateFile:
        case StepKind::kReplaceFile:
        case StepKind::kRemoveFile: {
            std::optional<std::string> left;
            const Status done =
                step.kind == StepKind::kRemoveFile
                    ? remove_file(journal, step, view, &left)
                : step.sha256
                    ? finish_from_staged(step, step.kind == StepKind::kCreateFile
                                                   ? Publish::kCreate
                                                   : Publish::kReplace)
                          .value_or(Status(cannot("finish", journal, step)))
                    : Status(cannot("finish", journal, step));
            if (!done.ok()) {
                return done;
            }
            if (left) {
                left_alone->push_back(what_of(journal, step) + ": " + *left);
            } else {
                test_step("settled: a step finished");
            }
            break;
        }
        case StepKind::kAddEntry:
            entries.push_back({id, step.file_name});
            break;
        case StepKind::kRemoveEntry:
            entries.push_back({id, std::nullopt});
            break;
        case StepKind::kRemoveRecord:
            records.push_back({id, std::nullopt});
            break;
        case StepKind::kStoreRecord:
        case StepKind::kReplaceRecord: {
            std::string path;
            if (const auto file = new_files.find(id); file != new_files.end()) {
                path = file->second;
            } else {
                const Result<const RegistryIndex *> registry = view.registry();
                if (!registry.ok()) {
                    return registry.failure();
                }
                const std::string *name = registry.value()->file_of(id);
                if (name == nullptr) {
                    return fail("cannot finish the step " + std::string(step_name(step.kind)) +
                                " of " + quoted(id) + ": it has no registry entry");
                }
                path = registered_path(*name);
            }
            Result<PropertyValues> values = finished_record(journal, step, path);
            if (!values.ok()) {
                return values.failure();
            }
            records.push_back({id, std::move(values.value())});
            break;
        }
        case StepKind::kSyncCaFolder:
        case StepKind::kRecordCrlFile:
            break;
        }
    }
    if (Status edited = edit_registry(entries); !edited.ok()) {
        return edited;
    }
    if (!entries.empty()) {
        test_step("settled: the registry's steps finished");
    }
    if (Status edited = edit_records(records); !edited.ok()) {
        return edited;
    }
    if (!records.empty()) {
        test_step("settled: the records' steps finished");
    }
    return success();
}

}  // namespace

std::optional<std::string> not_the_ids_file(const Journal &journal, const Step &step,
                                            const RegistryIndex &registry) {
    // The CRL file is the one file outside the store folder that a
    // transaction changes: a CRL command's, and a remove's or a replace's
    // that takes the CRL of a CA's key along (replacing the file, or
    // removing it with its last CRL; never one of the first format, which
    // has no hashes).
    if (journal.command == CommandKind::kApply && step.path == store().crl_file) {
        return step.sha256 ? std::nullopt
                           : std::optional<std::string>("an apply names its contents");
    }
    if (journal.command == CommandKind::kCrlInstall || journal.command == CommandKind::kCrlRemove) {
        return step.path == store().crl_file ? std::nullopt
                                       : std::optional<std::string>("it is not the CRL file");
    }
    if ((journal.command == CommandKind::kRemove || journal.command == CommandKind::kReplace) &&
        step.path == store().crl_file) {
        return (step.kind == StepKind::kReplaceFile || step.kind == StepKind::kRemoveFile) &&
                       step.sha256
                   ? std::nullopt
                   : std::optional<std::string>(std::string("a ") +
                                                command_name(journal.command) +
                                                " does not make it");
    }
    const std::string prefix = store_folder() + "/";
    // The registry's absolute names are the device's, also below another
    // root.
    if (step.path.compare(0, prefix.size(), prefix) != 0 ||
        !inside_store_folder(store().on_device(step.path))) {
        return "it is not in the store folder";
    }
    if (is_store_own_file(step.path)) {
        return "it is a file of the store itself";
    }
    if (const std::optional<std::string> owner = registry.other_owner(id_of(journal, step), step.path)) {
        return "it is the file of " + quoted(*owner);
    }
    if (!step.sha256 && step.kind == StepKind::kCreateFile &&
        step.path != registered_path(store_file_name(id_of(journal, step)))) {
        return "an install of " + quoted(id_of(journal, step)) + " does not make it";
    }
    return std::nullopt;
}

Result<Settlement> settle(const Journal &journal) {
    Settlement settlement;
    std::vector<State> states;
    StoreView view;
    for (const Step &step : journal.steps) {
        const Result<Looked> looked = look_at(journal, step, view);
        if (!looked.ok()) {
            return looked.failure();
        }
        states.push_back(looked.value().state);
        if (looked.value().state == State::kForeign) {
            settlement.left_alone.push_back(what_of(journal, step) + ": " + looked.value().why);
        }
    }
    if (!settlement.left_alone.empty()) {
        // Something that the journal names is not what the change left:
        // then none of it is the journal's to change.
        return settlement;
    }
    if (journal.no_return) {
        settlement.finished = true;
        for (std::size_t i = 0; i < *journal.no_return; ++i) {
            settlement.finished = settlement.finished && states[i] == State::kDone;
        }
    }
    const std::size_t count = journal.steps.size();
    bool ca_folder_step = false;
    bool crl_record_step = false;
    for (const Step &step : journal.steps) {
        ca_folder_step = ca_folder_step || step.kind == StepKind::kSyncCaFolder;
        crl_record_step = crl_record_step || step.kind == StepKind::kRecordCrlFile;
    }
    // An apply, whose point of no return is its start, is finished at once.
    const bool at_once = journal.command == CommandKind::kApply && settlement.finished;
    if (at_once) {
        if (Status done = finish_apply(journal, states, view, &settlement.left_alone);
            !done.ok()) {
            return done.failure();
        }
    }
    for (std::size_t n = 0; n < count && !at_once; ++n) {
        const Step &step = journal.steps[settlement.finished ? n : count - 1 - n];
        if (step.kind == StepKind::kSyncCaFolder || step.kind == StepKind::kRecordCrlFile) {
            continue;
        }
        std::optional<std::string> left;
        if (Status done = settle_step(journal, step, settlement.finished, &left); !done.ok()) {
            return done.failure();
        }
        if (left) {
            settlement.left_alone.push_back(what_of(journal, step) + ": " + *left);
        }
    }
    // The record names the CRL file as the settling left it, either way.
    if (crl_record_step) {
        if (Status recorded = write_crl_record(settled_crl_digest(journal, settlement.finished));
            !recorded.ok()) {
            return recorded.failure();
        }
    }
    // The CA folder follows the store as the settling left it, either way.
    if (ca_folder_step) {
        if (Status rebuilt = rebuild_ca_folder(); !rebuilt.ok()) {
            return rebuilt.failure();
        }
    }
    return settlement;
}

}  // namespace certstore
