// SPDX-License-Identifier: MIT
// Test hooks of the commands.  Only the build made for the tests
// (CERTSTORE_TEST_HOOKS) reads the environment:
//   CERTSTORE_TEST_KILL_AT=K      the process kills itself with SIGKILL at
//                                 its K-th step (1 = the first)
//   CERTSTORE_TEST_STOP_AT=K[-L]  the process stops itself with SIGSTOP at
//                                 its K-th step (and each up to the L-th),
//                                 and goes on when it is sent SIGCONT
//   CERTSTORE_TEST_LOCK_WAIT_MS=N waits at most N ms for the store lock
// The installed tool does nothing at a step and waits 30 s for the lock.
#include "store/test_step.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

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
    if (const char *stop_at = getenv("CERTSTORE_TEST_STOP_AT")) {
        char *end = nullptr;
        const long first = strtol(stop_at, &end, 10);
        const long last = *end == '-' ? strtol(end + 1, nullptr, 10) : first;
        if (steps >= first && steps <= last) {
            raise(SIGSTOP);
        }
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
