// SPDX-License-Identifier: MIT
// Settling a journal (see settle.h): each step is looked at in the store,
// then undone or finished where it matches the journal, else left alone.
#include "settle.h"

#include "cert_util.h"
#include "test_step.h"

#include <sys/stat.h>

namespace certstore {
namespace {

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
        return "the registry entry of " + quoted(journal.id);
    case StepKind::kStoreRecord:
    case StepKind::kRemoveRecord:
        return "the property record of " + quoted(journal.id);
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
    const std::string *file = find_file(registry.value(), journal.id);
    if (file == nullptr) {
        return Looked{adds ? State::kNotDone : State::kDone, ""};
    }
    if (*file == step.file_name) {
        return Looked{adds ? State::kDone : State::kNotDone, ""};
    }
    return Looked{State::kForeign, "it names " + quoted_path(*file) + ", not " +
                                       quoted_path(step.file_name)};
}

Result<Looked> look_at_record(const Journal &journal, const Step &step) {
    const Result<std::vector<std::optional<std::string>>> ids = record_ids();
    if (!ids.ok()) {
        return ids.failure();
    }
    bool present = false;
    for (const std::optional<std::string> &id : ids.value()) {
        present = present || (id && *id == journal.id);
    }
    const bool stores = step.kind == StepKind::kStoreRecord;
    if (!present) {
        return Looked{stores ? State::kNotDone : State::kDone, ""};
    }
    if (step.sha256) {
        std::vector<Record> records;
        const Status read = read_records(journal.id.c_str(), &records);
        const std::optional<std::string> digest =
            read.ok() && records.size() == 1 ? record_digest(records[0]) : std::nullopt;
        if (digest != step.sha256) {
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
        return look_at_record(journal, step);
    default:
        return look_at_file(journal, step);
    }
}

Status remove_entry(const Journal &journal) {
    return call_library("cannot remove the registry entry",
                        [&] { return cert_util_remove_cert_from_cnf(journal.id.c_str()); });
}

Status add_entry(const Journal &journal, const Step &step) {
    return call_library("cannot add the registry entry", [&] {
        return cert_util_add_cert_to_cnf(journal.id.c_str(), step.file_name.c_str());
    });
}

Status remove_record(const Journal &journal) {
    return call_library("cannot remove the properties", [&] {
        return cert_util_remove_cert_from_properties(journal.id.c_str());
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

Failure cannot(const char *how, const Journal &journal, const Step &step) {
    return Failure{1, std::string("cannot ") + how + " the step " + step_name(step.kind) +
                          " of " + quoted(journal.id) + ": what it needs is not kept"};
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
        done = finish ? Status(cannot("finish", journal, step)) : remove_file(journal, step, left);
        break;
    case StepKind::kRemoveFile:
        done = finish ? remove_file(journal, step, left) : Status(cannot("undo", journal, step));
        break;
    case StepKind::kReplaceFile:
        done = cannot(finish ? "finish" : "undo", journal, step);
        break;
    case StepKind::kAddEntry:
        done = finish ? add_entry(journal, step) : remove_entry(journal);
        break;
    case StepKind::kRemoveEntry:
        done = finish ? remove_entry(journal) : add_entry(journal, step);
        break;
    case StepKind::kStoreRecord:
        done = finish ? Status(cannot("finish", journal, step)) : remove_record(journal);
        break;
    case StepKind::kRemoveRecord:
        done = finish ? remove_record(journal) : Status(cannot("undo", journal, step));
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
    const std::string prefix = store_folder() + "/";
    if (step.path.compare(0, prefix.size(), prefix) != 0 || !inside_store_folder(step.path)) {
        return "it is not in the store folder";
    }
    if (is_store_own_file(step.path)) {
        return "it is a file of the store itself";
    }
    if (const std::optional<std::string> owner = other_owner(registry, journal.id, step.path)) {
        return "it is the file of " + quoted(*owner);
    }
    if (!step.sha256 && step.kind == StepKind::kCreateFile &&
        step.path != registered_path(store_file_name(journal.id))) {
        return "an install of " + quoted(journal.id) + " does not make it";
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
    for (std::size_t n = 0; n < count; ++n) {
        const Step &step = journal.steps[settlement.finished ? n : count - 1 - n];
        std::optional<std::string> left;
        if (Status done = settle_step(journal, step, settlement.finished, &left); !done.ok()) {
            return done.failure();
        }
        if (left) {
            settlement.left_alone.push_back(what_of(journal, step) + ": " + *left);
        }
    }
    return settlement;
}

}  // namespace certstore
