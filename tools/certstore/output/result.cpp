// SPDX-License-Identifier: MIT
// Failures and warnings on stderr, marked for the journal where stderr is
// the journal's stream of a service.
#include "output/result.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace certstore {
namespace {
// The first failure reported, for the failure document of --json.
std::optional<Failure> g_first_failure;
}  // namespace

const char *journal_prefix(FILE *stream, Priority priority) {
    // The service manager names the journal's stream in JOURNAL_STREAM
    // ("DEVICE:INODE"); a stream redirected elsewhere is left plain.
    static const char *const kPrefixes[] = {"<3>", "<4>", "<5>", "<6>"};
    const char *named = getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    struct stat st {};
    if (named == nullptr || sscanf(named, "%llu:%llu%c", &device, &inode, &end) != 2 ||
        fstat(fileno(stream), &st) != 0 || static_cast<unsigned long long>(st.st_dev) != device ||
        static_cast<unsigned long long>(st.st_ino) != inode) {
        return "";
    }
    return kPrefixes[static_cast<int>(priority)];
}

int report(const Failure &failure) {
    if (!g_first_failure) {
        g_first_failure = failure;
    }
    fprintf(stderr, "%scertstore: %s\n", journal_prefix(stderr, Priority::kErr),
            failure.message.c_str());
    return failure.code != 0 ? failure.code : 1;
}

void warn(const std::string &message) {
    fprintf(stderr, "%scertstore: warning: %s\n", journal_prefix(stderr, Priority::kWarning),
            message.c_str());
}

const std::optional<Failure> &first_failure() { return g_first_failure; }

}  // namespace certstore
