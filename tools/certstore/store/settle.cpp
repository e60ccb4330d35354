// SPDX-License-Identifier: MIT
// Settling a journal (see settle.h): each step is looked at in the store,
// then undone or finished where it matches the journal, else left alone.
#include "store/settle.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/test_step.h"

#include "cert_util.h"

#include <sys/stat.h>
#include <unistd.h>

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

Result<Looked> look_at_entry(const Journal &journal, const Step &step) {
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    const bool adds = step.kind == StepKind::kAddEntry;
    const std::string *file = find_file(registry.value(), id_of(journal, step));
    if (file == nullptr) {
        return Looked{adds ? State::kNotDone : State::kDone, ""};
    }
    if (*file == step.file_name) {
        return Looked{adds ? State::kDone : State::kNotDone, ""};
    }
    return Looked{State::kForeign, "it names " + quoted_path(*file) + ", not " +
                                       quoted_path(step.file_name)};
}

// The digest of the record of id, if it can be read whole.
std::optional<std::string> stored_digest(const std::string &id) {
    std::vector<Record> records;
    const Status read = read_records(id.c_str(), &records);
    return read.ok() && records.size() == 1 ? record_digest(records[0]) : std::nullopt;
}

// A replaced record is not done while it holds the old values, done once it
// holds the new ones; anything else (no record at all) is not the
// journal's.
Looked look_at_replaced_record(const Journal &journal, const Step &step, bool present) {
    const std::optional<std::string> digest =
        present ? stored_digest(id_of(journal, step)) : std::nullopt;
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

Result<Looked> look_at_record(const Journal &journal, const Step &step) {
    const Result<std::vector<std::optional<std::string>>> ids = record_ids();
    if (!ids.ok()) {
        return ids.failure();
    }
    bool present = false;
    for (const std::optional<std::string> &id : ids.value()) {
        present = present || (id && *id == id_of(journal, step));
    }
    const bool stores = step.kind == StepKind::kStoreRecord;
    if (step.kind == StepKind::kReplaceRecord) {
        return look_at_replaced_record(journal, step, present);
    }
    if (!present) {
        return Looked{stores ? State::kNotDone : State::kDone, ""};
    }
    if (step.sha256) {
        if (stored_digest(id_of(journal, step)) != step.sha256) {
            return Looked{State::kForeign, "its contents are not the ones the journal names"};
        }
    }
    return Looked{stores ? State::kDone : State::kNotDone, ""};
}

Result<Looked> look_at_file(const Journal &journal, const Step &step) {
    const Result<std::optional<std::string>> digest = file_digest(step.path);
    if (!digest.ok()) {
        return digest.failure();
    }
    const std::optional<std::string> &now = digest.value();
    if (now) {
        const Result<RegistryEntries> registry = read_registry();
        if (!registry.ok()) {
            return registry.failure();
        }
        if (std::optional<std::string> why = not_the_ids_file(journal, step, registry.value())) {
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

Result<Looked> look_at(const Journal &journal, const Step &step) {
    switch (step.kind) {
    case StepKind::kAddEntry:
    case StepKind::kRemoveEntry:
        return look_at_entry(journal, step);
    case StepKind::kStoreRecord:
    case StepKind::kRemoveRecord:
    case StepKind::kReplaceRecord:
        return look_at_record(journal, step);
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
        return look_at_file(journal, step);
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
Status remove_file(const Journal &journal, const Step &step, std::optional<std::string> *left) {
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    *left = not_the_ids_file(journal, step, registry.value());
    return *left ? success() : remove_file_durably(step.path);
}

// Finishes a replaced or stored record: the properties of the certificate file that
// the journal's file step (else the registry entry) names, with the type
// ("cert" or "ca") whose record is the one the journal names.  The file is
// the new one by then: the record is replaced after the file.  The CRL
// file, which the replace of a CA may change too, is not it.
Status store_replaced_record(const Journal &journal, const Step &step) {
    std::string path;
    for (const Step &other : journal.steps) {
        const bool file_step =
            other.kind == StepKind::kReplaceFile || other.kind == StepKind::kCreateFile;
        path = file_step && !is_crl_file_step(other) && id_of(journal, other) == id_of(journal, step)
                   ? other.path
                   : path;
    }
    if (path.empty()) {
        const Result<std::string> file = registered_file(id_of(journal, step));
        if (!file.ok()) {
            return file.failure();
        }
        path = registered_path(file.value());
    }
    const Result<X509Ptr> cert = read_certificate_file(path);
    if (!cert.ok()) {
        return cert.failure();
    }
    for (const char *type : {cert_util_type_cert(), cert_util_type_ca()}) {
        const PropertyValues values = derive_properties(cert.value().get(), type);
        if (record_digest(values) == *step.sha256) {
            const std::string &id = id_of(journal, step);
            Status stored = store_properties(id, values);
            if (!stored.ok() && stored.failure().code == CERT_UTIL_ALREADY_INSTALLED &&
                journal.command == CommandKind::kApply && step.kind == StepKind::kReplaceRecord) {
                // The same certificate as another type: the library keeps
                // one record of a certificate, so the old one goes first.
                if (Status removed = remove_record(journal, step); !removed.ok()) {
                    return removed;
                }
                test_step("settled: a record taken away");
                stored = store_properties(id, values);
            }
            return stored;
        }
    }
    return fail("cannot finish the step " + std::string(step_name(step.kind)) + " of " +
                          quoted(id_of(journal, step)) + ": " + quoted_path(path) +
                          " is not the certificate of the record that the journal names");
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

Failure cannot(const char *how, const Journal &journal, const Step &step) {
    return fail(std::string("cannot ") + how + " the step " + step_name(step.kind) +
                          " of " + quoted(id_of(journal, step)) + ": what it needs is not kept");
}

// Brings one step back (undo) or forward (finish).  Sets *left where the
// step's object is not the journal's to change.
Status settle_step(const Journal &journal, const Step &step, bool finish,
                   std::optional<std::string> *left) {
    const Result<Looked> looked = look_at(journal, step);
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
            done = remove_file(journal, step, left);
        } else if (step.sha256) {
            done = finish_from_staged(step, Publish::kCreate)
                       .value_or(Status(cannot("finish", journal, step)));
        } else {
            done = cannot("finish", journal, step);
        }
        break;
    case StepKind::kRemoveFile:
        done = finish ? remove_file(journal, step, left) : Status(cannot("undo", journal, step));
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

}  // namespace

std::optional<std::string> not_the_ids_file(const Journal &journal, const Step &step,
                                            const RegistryEntries &registry) {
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
    if (const std::optional<std::string> owner = other_owner(registry, id_of(journal, step), step.path)) {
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
    for (const Step &step : journal.steps) {
        const Result<Looked> looked = look_at(journal, step);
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
    for (std::size_t n = 0; n < count; ++n) {
        const Step &step = journal.steps[settlement.finished ? n : count - 1 - n];
        if (step.kind == StepKind::kSyncCaFolder) {
            ca_folder_step = true;
            continue;
        }
        if (step.kind == StepKind::kRecordCrlFile) {
            crl_record_step = true;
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
