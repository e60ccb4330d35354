// SPDX-License-Identifier: MIT
// Test harness shared by every test executable.
//
// Before any test runs, main() moves the process into a private mount
// namespace in which /etc is an overlay with a throw-away upper directory:
// /etc/certs/ can be created and wiped freely, and the host's /etc is never
// touched.  Before each test case the store is wiped, the error state
// cleared and the captured log emptied.
#ifndef CERTUTIL_TEST_HARNESS_H
#define CERTUTIL_TEST_HARNESS_H

#include <glib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace certtest {

struct LogLine {
    GLogLevelFlags level;
    std::string message;
};

// Every g_log line since the current test case started, in order.
std::vector<LogLine> logs();
// Only the messages of warning level ("the log"), and of critical level
// (precondition reports).
std::vector<std::string> warnings();
std::vector<std::string> criticals();
void clear_logs();

// Removes /etc/certs/ and everything below it.
void wipe_store();
// Creates the folders of the store: /etc/certs/mgmt/{store,conf,ca,crl}/.
void make_store_dirs();
// Writes a whole file (creating its parent folders), mode applied exactly.
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
// The whole contents of a file, or nothing if it cannot be read.
std::optional<std::string> read_file(const std::string &path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);
// Number of descriptors open in this process.
size_t open_descriptors();

}  // namespace certtest

#endif  // CERTUTIL_TEST_HARNESS_H
