// SPDX-License-Identifier: MIT
// The plan of a changing command: its journal (journal.h), and what the
// steps write where the journal keeps only a hash.  Every changing command
// builds one, and carry_out() writes its journal, does its steps in order
// through the step code that also settles them (settle.h), and removes the
// journal: what a command does and what the next command does to finish
// it, once it was killed, are the same code.
#ifndef CERTSTORE_PLAN_H
#define CERTSTORE_PLAN_H

#include "output/result.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/transaction.h"

#include <optional>
#include <string>
#include <vector>

namespace certstore {

// What a step writes, where the command has it at hand: a file step's
// contents, a record step's values.  A step without it finds it as
// settling does (staged contents, the certificate's file).
struct StepInput {
    std::optional<std::string> contents;
    std::optional<PropertyValues> values;
};

struct Plan {
    Journal journal;
    std::vector<StepInput> inputs;  // one per step of the journal

    void add(Step step, StepInput input = {});
    // The change of the CRL file to contents (empty: no file): the step of
    // the file, then "record-crl-file".
    Status add_crl_change(const std::string &contents);
};

// Writes the plan's journal, does its steps in order (an apply's file,
// entry and record steps together: do_steps_together()) and removes the
// journal.  A failure leaves the journal for the transaction's abort(),
// which settles it.  *ca_folder (if given) takes what the step
// "sync-ca-folder" did.
Status carry_out(Transaction *transaction, const Plan &plan, CaFolderReport *ca_folder = nullptr);

}  // namespace certstore

#endif  // CERTSTORE_PLAN_H
