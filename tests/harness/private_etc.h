// SPDX-License-Identifier: MIT
// A private /etc for programs that write the certificate store: the test
// executables, the fuzz targets and the benchmarks.
//
// The process moves into a private mount namespace in which /etc is an
// overlay with a throw-away upper directory on a tmpfs, so /etc/certs/ can
// be written and wiped freely and the host's /etc is never touched.  The
// namespace and its mounts go away with the process, whichever way it ends.
#ifndef CERTUTIL_PRIVATE_ETC_H
#define CERTUTIL_PRIVATE_ETC_H

#include <string>
#include <vector>

namespace certutil_private_etc {

// Moves the process into its private /etc.  Call it before any thread is
// started.  When that is not possible (not root, no overlay support) it
// prints one line naming who (e.g. "test harness") and why, and exits with
// status 1: nothing may then run against the host's /etc.
void enter(const char *who);

// The names in /etc that this process has created, changed or removed (a
// removal shows as the overlay's whiteout of the name), sorted.  Unlike a
// listing of /etc, it does not follow what other programs of the host do to
// the host's /etc meanwhile.
std::vector<std::string> changed_entries();

// Removes /etc/certs/ and everything below it, read-only folders included.
// False (errno set) when something could not be removed.
bool wipe_store();
// Removes path and everything below it, as wipe_store() does.
bool remove_tree(const char *path);

}  // namespace certutil_private_etc

#endif  // CERTUTIL_PRIVATE_ETC_H
