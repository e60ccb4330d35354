// SPDX-License-Identifier: MIT
// Carrying out a command's plan (plan.h): step by step, but for the steps
// of an apply, which are done together (settle.h).
#include "store/plan.h"

#include "rules/crl_file.h"
#include "store/settle.h"
#include "store/store_context.h"
#include "store/test_step.h"

namespace certstore {

// Builds a command's plan and carries it out. Steps and inputs are parallel lists: add() pads
// inputs with empty ones for steps put in the journal directly, so that one index means the same
// step in both. carry_out() hands the journal to the transaction before the first step, does the
// joint steps, then the others in journal order, and commits last. A failure returns at once,
// without the commit.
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
        // The record step gets no contents, and neither does a change to no file.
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
    if (Status done = do_steps_together(journal, plan.inputs); !done.ok()) {
        return done;
    }
    const StepInput none;
    for (std::size_t i = 0; i < journal.steps.size(); ++i) {
        const Step &step = journal.steps[i];
        if (done_with_others(journal, step)) {
            continue;
        }
        std::optional<std::string> left;
        // A journal filled without add() can have more steps than inputs; those steps get the
        // empty input.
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
