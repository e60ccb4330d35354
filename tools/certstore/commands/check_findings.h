// SPDX-License-Identifier: MIT
// certstore check: the findings of the health check, and the commands that
// mend them.
#ifndef CERTSTORE_CHECK_FINDINGS_H
#define CERTSTORE_CHECK_FINDINGS_H

#include "output/result.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace certstore {

enum class Severity { kWarning, kDamage };

struct Finding {
    Severity severity;
    const char *kind;
    std::optional<std::string> id;  // where the finding is about an id
    std::string file;               // the file concerned, "" where none
    std::string message;            // printable already (see printable())
    // The command that mends it, as a shell takes it and safe for a
    // terminal (every word by shell_quote()): printed as it is.
    std::string mend;
};

constexpr char kRepairCommand[] = "certstore check --repair";
// The mend of a file that a person must judge: "rm -- PATH" ("rm -r --"
// for a folder), with a comment that says when.
std::string remove_file_command(const std::string &path,
                                const char *when = "once nothing needs it");

// Compares the registry, the records and the files of the store folder with
// each other and looks into each; a failure where the store folder cannot be
// listed.  days: the window of the expiring warning.  *certificates (if
// given) takes the certificate of each record's "pem" as the examination
// parsed it, by the records' order (nullptr where it does not parse).
Result<std::vector<Finding>> examine_store(const Store &store, long days,
                                           std::vector<X509Ptr> *certificates = nullptr);

}  // namespace certstore

#endif  // CERTSTORE_CHECK_FINDINGS_H
