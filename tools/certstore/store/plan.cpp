// SPDX-License-Identifier: MIT
// Carrying out a command's plan (plan.h) step by step.
#include "store/plan.h"

#include "rules/crl_file.h"
#include "store/settle.h"
#include "store/store_context.h"
#include "store/test_step.h"

namespace certstore {
namespace {

// The test hooks' name of the point after step is done: every step but
// the CA folder's (which marks its own) is one.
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

}  // namespace

void Plan::add(Step step, StepInput input) {
    journal.steps.push_back(std::move(step));
    inputs.resize(journal.steps.size() - 1);
    inputs.push_back(std::move(input));
}

Status Plan::add_crl_change(const std::string &contents) {
    std::vector<Step> steps;
    if (Status planned = append_crl_change_steps(contents, &steps); !planned.ok()) {
        return planned;
    }
    for (Step &step : steps) {
        StepInput input;
        if (step.kind != StepKind::kRecordCrlFile && !contents.empty()) {
            input.contents = contents;
        }
        add(std::move(step), std::move(input));
    }
    return success();
}

Status carry_out(Transaction *transaction, const Plan &plan, CaFolderReport *ca_folder) {
    const Journal &journal = plan.journal;
    if (Status begun = transaction->begin(journal); !begun.ok()) {
        return begun;
    }
    const StepInput none;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const Step &step = journal.steps[i];
        std::optional<std::string> left;
        const StepInput &input = i < plan.inputs.size() ? plan.inputs[i] : none;
        if (Status done = do_step(journal, step, &input, ca_folder, &left); !done.ok()) {
            return done;
        }
        if (const char *point = done_point(step)) {
            test_step(point);
        }
    }
    return transaction->commit();
}

}  // namespace certstore
