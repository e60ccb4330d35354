// SPDX-License-Identifier: MIT
// The service lock really pauses between attempts: a lock that another
// process holds for about a second and a half is taken after the wait,
// not refused 32 times in a row.  (The only test that waits for real.)
#include "harness/harness.h"
#include "harness/paths.h"

#include "cert_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

const char *const kPath = certtest::kProperties.c_str();

double now_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST(ServiceLockWait, LockHeldByAnotherProcessIsTakenAfterRealPauses) {
    certtest::write_file(kPath, "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(kPath, O_RDONLY);
        const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        usleep(1500 * 1000);
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);

    const double start = now_seconds();
    int fd = -1;
    EXPECT_EQ(cert_util_lock(&fd, kPath), 0);
    const double waited = now_seconds() - start;
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 10.0);
    EXPECT_THAT(certtest::warnings(), ::testing::IsEmpty());
    if (fd >= 0) {
        cert_util_unlock(fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
