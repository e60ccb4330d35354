// SPDX-License-Identifier: MIT
// The test harness: private /etc, clean store per test case, log capture.
#include "harness/harness.h"
#include "harness/private_etc.h"
#include "harness/scratch_store.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace certtest {
namespace {

// Captures GLib log lines in a list guarded by a mutex, starts each test from a wiped store, and
// offers the file helpers that tests share. main() enters the private /etc first, then installs
// the log handler and the listener, and runs the tests last, so the wipe at each test start lands
// in the overlay. The level readers filter a snapshot of the list and don't hold the lock while
// they do so.
std::mutex g_log_mutex;
std::vector<LogLine> g_logs;

void capture_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    // The mask drops flag bits such as G_LOG_FLAG_FATAL, so that messages_of() can compare levels
    // with ==.
    g_logs.push_back({static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message});
    if (getenv("CERTUTIL_TEST_VERBOSE") != nullptr) {
        fprintf(stderr, "[log] %s\n", message);
    }
}

std::vector<std::string> messages_of(GLogLevelFlags level) {
    std::vector<std::string> out;
    for (const LogLine &line : logs()) {
        if (line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

// Starts every test case from a clean store and error state.
class CleanStore : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        wipe_store();
        cert_util_clear_error();
        // Last, so that anything the two steps above log is not counted against the test.
        clear_logs();
    }
};

}  // namespace

std::vector<LogLine> logs() {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    return g_logs;
}

std::vector<std::string> warnings() { return messages_of(G_LOG_LEVEL_WARNING); }

std::vector<std::string> criticals() { return messages_of(G_LOG_LEVEL_CRITICAL); }

void clear_logs() {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_logs.clear();
}

void wipe_store() {
    if (!certutil_private_etc::wipe_store()) {
        ADD_FAILURE() << "cannot wipe /etc/certs: " << strerror(errno);
    }
}

void make_store_dirs() {
    const char *failed = scratch::create_store_dirs();
    ASSERT_EQ(failed, nullptr) << failed << ": " << strerror(errno);
}

void write_file(const std::string &path, const std::string &contents, mode_t mode) {
    gchar *dir = g_path_get_dirname(path.c_str());
    ASSERT_EQ(g_mkdir_with_parents(dir, 0755), 0) << dir;
    g_free(dir);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    // open() narrows the mode by the umask and leaves the mode of an existing file alone. With
    // umask 022, a new file asked for as 0666 is 0644 until this call.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

std::optional<std::string> read_file(const std::string &path) {
    gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) {
        return std::nullopt;
    }
    // Built from the length, so NUL bytes survive and an empty file gives an empty string, not
    // nullopt.
    std::string out(data, length);
    g_free(data);
    return out;
}

// The count includes the descriptor list_dir() holds while it reads the folder, so compare two
// results rather than rely on one.
size_t open_descriptors() { return list_dir("/proc/self/fd").size(); }

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir == nullptr) {
        // A folder that cannot be opened gives the same answer as an empty one.
        return names;
    }
    while (const gchar *name = g_dir_read_name(dir)) {
        names.emplace_back(name);
    }
    g_dir_close(dir);
    // GLib promises no order for the names it reads.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace certtest

int main(int argc, char **argv) {
    ::testing::InitGoogleMock(&argc, argv);
    // Listing the tests needs no private /etc.
    if (!::testing::GTEST_FLAG(list_tests)) {
        certutil_private_etc::enter("test harness");
    }
    g_log_set_default_handler(certtest::capture_log, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new certtest::CleanStore);
    return RUN_ALL_TESTS();
}
