// SPDX-License-Identifier: MIT
// Settling a journal: bringing the store to the state before the journal's
// change or after it, whichever the journal's point of no return says.
#ifndef CERTSTORE_SETTLE_H
#define CERTSTORE_SETTLE_H

#include "certstore.h"
#include "journal.h"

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

// Why settling the journal may not remove the file of step: it lies
// outside the store folder, is one of the store's own files, another id's
// registry entry names it, or (a journal without hashes) it is not the file
// that an install of the id makes.  Nothing when it may.
std::optional<std::string> not_the_ids_file(const Journal &journal, const Step &step,
                                            const RegistryIndex &registry);

}  // namespace certstore

#endif  // CERTSTORE_SETTLE_H
