// SPDX-License-Identifier: MIT
// Test hooks of the changing commands.  Only the build made for the tests
// (CERTSTORE_TEST_HOOKS) reads the environment:
//   CERTSTORE_TEST_KILL_AT=K      the process kills itself with SIGKILL at
//                                 its K-th step (1 = the first)
//   CERTSTORE_TEST_STOP_AT=K      the process stops itself (SIGSTOP) at its
//                                 K-th step, for a test to change what
//                                 lies around it before it goes on
//   CERTSTORE_TEST_LOCK_WAIT_MS=N waits at most N ms for the store lock
// The installed tool does nothing at a step and waits 30 s for the lock.
#include "test_step.h"

#include <signal.h>
#include <string.h>
#include <stdlib.h>

namespace certstore {

constexpr long kLockWaitMs = 30 * 1000;

#ifdef CERTSTORE_TEST_HOOKS

void test_step(const char *) {
    static long steps = 0;
    ++steps;
    const char *kill_at = getenv("CERTSTORE_TEST_KILL_AT");
    if (kill_at != nullptr && strtol(kill_at, nullptr, 10) == steps) {
        raise(SIGKILL);
    }
    const char *stop_at = getenv("CERTSTORE_TEST_STOP_AT");
    if (stop_at != nullptr && strtol(stop_at, nullptr, 10) == steps) {
        raise(SIGSTOP);
    }
}

long lock_wait_ms() {
    const char *wait = getenv("CERTSTORE_TEST_LOCK_WAIT_MS");
    return wait != nullptr ? strtol(wait, nullptr, 10) : kLockWaitMs;
}

#else

void test_step(const char *) {}

long lock_wait_ms() { return kLockWaitMs; }

#endif

}  // namespace certstore
