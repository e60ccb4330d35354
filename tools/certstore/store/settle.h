// SPDX-License-Identifier: MIT
// The steps of a journal: each step kind's change (done by the command of
// the plan, plan.h, or by a later command that finishes it), its undoing,
// and settling a journal: bringing the store to the state before the
// journal's change or after it, whichever its point of no return says.
#ifndef CERTSTORE_SETTLE_H
#define CERTSTORE_SETTLE_H

#include "output/result.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace certstore {

struct Settlement {
    bool finished = false;  // finished, else undone
    // What is not the journal's to change (another id's file, a record of
    // other contents), for a warning: "'/etc/...': it is the file of 'web'".
    // Where there is any, settling changed nothing at all.
    std::vector<std::string> left_alone;
};

// Decides from the journal and the store whether the change is undone (its
// steps in reverse order) or finished (in order), and does it.  Every step
// looks first and changes only what matches the journal, so settling may
// run any number of times; where anything that the journal names does not
// match, nothing is changed.  Fails where a step cannot be done now (the
// journal must then stay for the next try).  Needs the exclusive store
// lock.
Result<Settlement> settle(const Journal &journal);

struct StepInput;

// Does step of journal.  With input (the plan's own command), what it
// writes is taken from input where it holds it, and the step is not
// looked at: the plan was checked when it was made.  Without (settling
// finishes it), what it writes is found in the store (the staged contents,
// the certificate's file), and a file is removed only where it is the
// id's, else *left says why.  *ca_folder (if given) takes what the step
// "sync-ca-folder" did.
Status do_step(const Journal &journal, const Step &step, const StepInput *input,
               CaFolderReport *ca_folder, std::optional<std::string> *left);

// The test hooks' name of the point after step is done by its command
// (test_step.h); none for "sync-ca-folder", which marks its own.
const char *done_point(const Step &step);

// Whether step is done together with the others of its journal
// (do_steps_together()) rather than one by one: every step of an apply but
// "record-crl-file" and "sync-ca-folder", which follow them.
bool done_with_others(const Journal &journal, const Step &step);
// Does the steps of journal that are done together, with the plan's
// inputs (one per step): each file step in the journal's order, then every
// entry step in one change of the registry, then every record step in one
// change of the properties file, so that many ids cost each file one load
// and one write.  Settling an apply finishes it the same way.
Status do_steps_together(const Journal &journal, const std::vector<StepInput> &inputs);

// Why settling the journal may not remove the file of step: it lies
// outside the store folder, is one of the store's own files, another id's
// registry entry names it, or (a journal without hashes) it is not the file
// that an install of the id makes.  Nothing when it may.
std::optional<std::string> not_the_ids_file(const Journal &journal, const Step &step,
                                            const RegistryIndex &registry);

}  // namespace certstore

#endif  // CERTSTORE_SETTLE_H
