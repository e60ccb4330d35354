// SPDX-License-Identifier: MIT
// The steps of a journal (see settle.h), one section per step kind: where
// the step stands in the store, how it is done and how it is undone.  A
// command's plan (plan.h) does its steps through do_step(); settling looks
// at each step, then finishes it through the same do_step() or undoes it
// where it matches the journal, else leaves it alone.  An apply's steps
// are done together (one write of the registry and one of the properties
// file for all its ids), by its command and by settling alike.
#include "store/settle.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/test_step.h"

#include "cert_util.h"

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
    case StepKind::kCreateFile:
    case StepKind::kReplaceFile:
    case StepKind::kRemoveFile:
    case StepKind::kSyncCaFolder:
        return quoted_path(step.path);
    }
    return quoted_path(step.path);
}

Failure cannot(const char *how, const Journal &journal, const Step &step) {
    return fail(std::string("cannot ") + how + " the step " + step_name(step.kind) + " of " +
                quoted(id_of(journal, step)) + ": what it needs is not kept");
}

// ---- create-file, replace-file, remove-file ------------------------------------------
//
// Done: the contents written (created, or replacing the old by a rename) or
// the file removed.  Undone: a created file removed; a replaced or removed
// file cannot be brought back (its old contents are not kept), so those
// steps lie past the point of no return.  A certificate's file takes the
// store's owner, the CRL file the running user's.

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
    if (step.kind == StepKind::kCreateFile) {
        return !now ? Looked{State::kNotDone, ""} : matches ? Looked{State::kDone, ""} : foreign;
    }
    if (step.kind == StepKind::kRemoveFile) {
        return !now ? Looked{State::kDone, ""} : matches ? Looked{State::kNotDone, ""} : foreign;
    }
    if (now && step.old_sha256 && *now == *step.old_sha256) {
        return Looked{State::kNotDone, ""};
    }
    return matches ? Looked{State::kDone, ""} : foreign;
}

// The CRL file of a remove of a CA, whose record is gone by then, or of a
// replace that takes a CA's key away, whose record is the new one by then
// (its step comes before the CRL file's): the CRLs that a CA of the store
// still signs, where that is the file that the journal names.
Result<std::string> remaining_crls(const Journal &journal, const Step &step) {
    Result<std::string> contents = crl_file_of_store_cas();
    if (!contents.ok()) {
        return contents.failure();
    }
    if (contents.value().empty() || sha256_hex(contents.value()) != *step.sha256) {
        return fail("cannot finish the step " + std::string(step_name(step.kind)) + " of " +
                    quoted(id_of(journal, step)) + ": " + quoted_path(step.path) +
                    " without the CRLs that no CA of the store signs is not the file "
                    "that the journal names");
    }
    return contents;
}

// What a file step writes: the plan's contents; else those staged for it
// (an apply's, journal.h); else, for the CRL file that a remove or a
// replace changes, what follows from the store.
Result<std::string> contents_of(const Journal &journal, const Step &step, const StepInput *input) {
    if (input != nullptr && input->contents) {
        return *input->contents;
    }
    if (!step.sha256) {
        return cannot("finish", journal, step);
    }
    Result<std::optional<std::string>> staged = staged_contents(*step.sha256);
    if (!staged.ok()) {
        return staged.failure();
    }
    if (staged.value()) {
        return std::move(*staged.value());
    }
    if (step.kind == StepKind::kReplaceFile &&
        (journal.command == CommandKind::kRemove || journal.command == CommandKind::kReplace) &&
        is_crl_file_step(step)) {
        return remaining_crls(journal, step);
    }
    return cannot("finish", journal, step);
}

Status write_step_file(const Journal &journal, const Step &step, const StepInput *input,
                       Publish how) {
    const Result<std::string> contents = contents_of(journal, step, input);
    if (!contents.ok()) {
        return contents.failure();
    }
    const FileOwner owner =
        is_crl_file_step(step) ? FileOwner{geteuid(), getegid(), 0644} : store_file_owner();
    return write_file_durably(step.path, contents.value(), owner, how);
}

// Removes the step's file.  Settling removes it only where it is the id's:
// else *left says why.
Status remove_step_file(const Journal &journal, const Step &step, const StepInput *input,
                        StoreView &view, std::optional<std::string> *left) {
    if (input == nullptr) {
        const Result<const RegistryIndex *> registry = view.registry();
        if (!registry.ok()) {
            return registry.failure();
        }
        *left = not_the_ids_file(journal, step, *registry.value());
        if (*left) {
            return success();
        }
    }
    return remove_file_durably(step.path);
}

// ---- add-entry, remove-entry ---------------------------------------------------------
//
// Done: the id's entry added (naming the step's file) or removed.  Undone:
// the other way round.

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
    return Looked{State::kForeign,
                  "it names " + quoted_path(*file) + ", not " + quoted_path(step.file_name)};
}

// ---- store-record, remove-record, replace-record -------------------------------------
//
// Done: the id's record stored (new, or in place of the old one) or
// removed.  Undone: a stored record removed; a replaced or removed one
// cannot be brought back.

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
    // An apply of an earlier version that changed only the type of a
    // certificate took its record away before it stored the new one: in
    // between, there is none.
    if (!present && journal.command == CommandKind::kApply) {
        return Looked{State::kNotDone, ""};
    }
    return Looked{State::kForeign,
                  present ? "its contents are not the ones the journal names" : "it is missing"};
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

// The values of a stored or replaced record, finished: the properties of
// the certificate file at path, with the type ("cert" or "ca") whose record
// is the one the journal names.  The file is the new one by then: the
// record is stored after the file.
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

// What a stored or replaced record holds: the plan's values; else
// finished_record() of the certificate file that the journal's file step
// (else the registry entry) names.
Result<PropertyValues> values_of(const Journal &journal, const Step &step, const StepInput *input) {
    if (input != nullptr && input->values) {
        return *input->values;
    }
    const std::string &id = id_of(journal, step);
    std::string path = file_step_path(journal, id);
    if (path.empty()) {
        const Result<std::string> file = registered_file(id);
        if (!file.ok()) {
            return file.failure();
        }
        path = registered_path(file.value());
    }
    return finished_record(journal, step, path);
}

Status store_record(const Journal &journal, const Step &step, const StepInput *input) {
    const Result<PropertyValues> values = values_of(journal, step, input);
    if (!values.ok()) {
        return values.failure();
    }
    return store_properties(id_of(journal, step), values.value());
}

// ---- record-crl-file -----------------------------------------------------------------
//
// Done and undone alike (after the other steps, when settling): the record
// of the CRL file is made to name what the journal's step of the CRL file
// leaves, settled either way.

// What the CRL file's record names once the journal's step of the CRL
// file is settled: finished, what the step leaves; undone, what it found.
std::optional<std::string> settled_crl_digest(const Journal &journal, bool finished) {
    for (const Step &step : journal.steps) {
        if (!is_crl_file_step(step)) {
            continue;
        }
        if (step.kind == StepKind::kCreateFile) {
            return finished ? step.sha256 : std::nullopt;
        }
        if (step.kind == StepKind::kReplaceFile) {
            return finished ? step.sha256 : step.old_sha256;
        }
        return finished ? std::nullopt : step.sha256;  // kRemoveFile
    }
    return std::nullopt;
}

Looked look_at_crl_record(const Journal &journal) {
    // A journal without a step of the CRL file has no say over the record.
    for (const Step &other : journal.steps) {
        if (is_crl_file_step(other)) {
            return Looked{State::kDone, ""};
        }
    }
    return Looked{State::kForeign, "the journal changes no CRL file"};
}

Status record_crl_file(const Journal &journal, bool finished) {
    return write_crl_record(settled_crl_digest(journal, finished));
}

// ---- sync-ca-folder ------------------------------------------------------------------
//
// Done and undone alike (last, when settling): the CA folder is made to
// match the store (ca_folder.h).

// ---- Every step kind -----------------------------------------------------------------

Result<Looked> look_at(const Journal &journal, const Step &step, StoreView &view) {
    switch (step.kind) {
    case StepKind::kCreateFile:
    case StepKind::kReplaceFile:
    case StepKind::kRemoveFile:
        return look_at_file(journal, step, view);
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
        // Likewise, to name what the journal's step of the CRL file leaves.
        return look_at_crl_record(journal);
    }
    return fail("unknown step");
}

// do_step(), with view for what settling looks at before it removes a file.
Status do_step_in(const Journal &journal, const Step &step, const StepInput *input, StoreView &view,
                  CaFolderReport *ca_folder, std::optional<std::string> *left) {
    switch (step.kind) {
    case StepKind::kCreateFile:
        return write_step_file(journal, step, input, Publish::kCreate);
    case StepKind::kReplaceFile:
        return write_step_file(journal, step, input, Publish::kReplace);
    case StepKind::kRemoveFile:
        return remove_step_file(journal, step, input, view, left);
    case StepKind::kAddEntry:
        return add_to_registry(id_of(journal, step), step.file_name);
    case StepKind::kRemoveEntry:
        return remove_from_registry(id_of(journal, step));
    case StepKind::kStoreRecord:
    case StepKind::kReplaceRecord:
        return store_record(journal, step, input);
    case StepKind::kRemoveRecord:
        return remove_from_properties(id_of(journal, step));
    case StepKind::kSyncCaFolder:
        return rebuild_ca_folder(ca_folder);
    case StepKind::kRecordCrlFile:
        return record_crl_file(journal, true);
    }
    return cannot("finish", journal, step);
}

// Takes step back.  Sets *left where the step's object is not the
// journal's to change.
Status undo_step(const Journal &journal, const Step &step, StoreView &view,
                 std::optional<std::string> *left) {
    switch (step.kind) {
    case StepKind::kCreateFile:
        return remove_step_file(journal, step, nullptr, view, left);
    case StepKind::kReplaceFile:
    case StepKind::kRemoveFile:
    case StepKind::kRemoveRecord:
    case StepKind::kReplaceRecord:
        return cannot("undo", journal, step);
    case StepKind::kAddEntry:
        return remove_from_registry(id_of(journal, step));
    case StepKind::kRemoveEntry:
        return add_to_registry(id_of(journal, step), step.file_name);
    case StepKind::kStoreRecord:
        return remove_from_properties(id_of(journal, step));
    case StepKind::kSyncCaFolder:
        return rebuild_ca_folder();
    case StepKind::kRecordCrlFile:
        return record_crl_file(journal, false);
    }
    return cannot("undo", journal, step);
}

// Brings one step back (undo) or forward (finish).  Sets *left where the
// step's object is not the journal's to change.
Status settle_step(const Journal &journal, const Step &step, bool finish,
                   std::optional<std::string> *left) {
    // Looked at anew: the steps settled before it changed the store.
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
    const Status done = finish ? do_step_in(journal, step, nullptr, view, nullptr, left)
                               : undo_step(journal, step, view, left);
    if (done.ok() && !*left) {
        test_step(finish ? "settled: a step finished" : "settled: a step undone");
    }
    return done;
}

// ---- An apply's steps, together ------------------------------------------------------
//
// An apply changes many ids in one journal, whose point of no return is
// its start: its steps are done together, each file step in the journal's
// order, then every entry step in one change of the registry and every
// record step in one change of the properties file (each in the journal's
// order), so that a manifest of many ids costs each of those files one
// load and one write, not one per id.  record-crl-file and sync-ca-folder
// follow, as for every journal.  A stop anywhere is finished by settling,
// which looks at every step first and does the same for those not done.

bool done_together(StepKind kind) {
    return kind != StepKind::kRecordCrlFile && kind != StepKind::kSyncCaFolder;
}

// Does the steps of an apply that todo marks (file, entry and record
// steps).  inputs: the plan's (its own command), else none (settling:
// view saw the store before any change, and *left_alone takes what is
// not the journal's).
Status do_together(const Journal &journal, const std::vector<bool> &todo,
                   const std::vector<StepInput> *inputs, StoreView &view,
                   std::vector<std::string> *left_alone) {
    const bool settling = inputs == nullptr;
    std::unordered_map<std::string, std::string> new_files;
    for (const Step &step : journal.steps) {
        if ((step.kind == StepKind::kCreateFile || step.kind == StepKind::kReplaceFile) &&
            !is_crl_file_step(step)) {
            new_files[id_of(journal, step)] = step.path;
        }
    }
    const StepInput none;
    std::vector<EntryEdit> entries;
    std::vector<RecordEdit> records;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const Step &step = journal.steps[i];
        if (!todo[i]) {
            continue;
        }
        const StepInput *input = settling ? nullptr : i < inputs->size() ? &(*inputs)[i] : &none;
        const std::string &id = id_of(journal, step);
        switch (step.kind) {
        case StepKind::kCreateFile:
        case StepKind::kReplaceFile:
        case StepKind::kRemoveFile: {
            std::optional<std::string> left;
            if (Status done = do_step_in(journal, step, input, view, nullptr, &left); !done.ok()) {
                return done;
            }
            if (left) {
                left_alone->push_back(what_of(journal, step) + ": " + *left);
            } else {
                test_step(settling ? "settled: a step finished" : done_point(step));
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
            if (input != nullptr && input->values) {
                records.push_back({id, *input->values});
                break;
            }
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
    if (!entries.empty()) {
        if (Status edited = edit_registry(entries); !edited.ok()) {
            return edited;
        }
        test_step(settling ? "settled: the registry's steps finished" : "registry changed");
    }
    if (!records.empty()) {
        if (Status edited = edit_records(records); !edited.ok()) {
            return edited;
        }
        test_step(settling ? "settled: the records' steps finished" : "properties changed");
    }
    return success();
}

}  // namespace

const char *done_point(const Step &step) {
    const bool crl_file = step.path == store().crl_file;
    switch (step.kind) {
    case StepKind::kCreateFile:
        return crl_file ? "crl file written" : "file written";
    case StepKind::kReplaceFile:
        return crl_file ? "crl file written" : "file replaced";
    case StepKind::kRemoveFile:
        return crl_file ? "crl file written" : "file removed";
    case StepKind::kAddEntry:
        return "entry added";
    case StepKind::kRemoveEntry:
        return "entry removed";
    case StepKind::kStoreRecord:
        return "properties stored";
    case StepKind::kRemoveRecord:
        return "properties removed";
    case StepKind::kReplaceRecord:
        return "properties replaced";
    case StepKind::kRecordCrlFile:
        return "crl record written";
    case StepKind::kSyncCaFolder:
        return nullptr;
    }
    return nullptr;
}

Status do_step(const Journal &journal, const Step &step, const StepInput *input,
               CaFolderReport *ca_folder, std::optional<std::string> *left) {
    StoreView view;
    return do_step_in(journal, step, input, view, ca_folder, left);
}

bool done_with_others(const Journal &journal, const Step &step) {
    return journal.command == CommandKind::kApply && done_together(step.kind);
}

Status do_steps_together(const Journal &journal, const std::vector<StepInput> &inputs) {
    std::vector<bool> todo;
    for (const Step &step : journal.steps) {
        todo.push_back(done_with_others(journal, step));
    }
    StoreView view;
    std::vector<std::string> left_alone;  // stays empty: the plan's steps are not looked at
    return do_together(journal, todo, &inputs, view, &left_alone);
}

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
                   : std::optional<std::string>(std::string("a ") + command_name(journal.command) +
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
    if (const std::optional<std::string> owner =
            registry.other_owner(id_of(journal, step), step.path)) {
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
    // An apply is finished as its command does it: its steps together.
    const bool together = journal.command == CommandKind::kApply && settlement.finished;
    if (together) {
        std::vector<bool> todo;
        for (std::size_t i = 0; i < count; ++i) {
            todo.push_back(states[i] != State::kDone && done_together(journal.steps[i].kind));
        }
        if (Status done = do_together(journal, todo, nullptr, view, &settlement.left_alone);
            !done.ok()) {
            return done.failure();
        }
    }
    for (std::size_t n = 0; n < count && !together; ++n) {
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
    // The record names the CRL file, and then the CA folder follows the
    // store, as the settling left it, either way.
    for (const Step &last : {Step::record_crl_file(), Step::sync_ca_folder()}) {
        if (!(last.kind == StepKind::kRecordCrlFile ? crl_record_step : ca_folder_step)) {
            continue;
        }
        std::optional<std::string> left;
        StoreView now;
        const Status done = settlement.finished
                                ? do_step_in(journal, last, nullptr, now, nullptr, &left)
                                : undo_step(journal, last, now, &left);
        if (!done.ok()) {
            return done.failure();
        }
    }
    return settlement;
}

}  // namespace certstore
