// SPDX-License-Identifier: MIT
// The test hooks of certstore (test_hooks.cpp): points of a changing command at
// which a build for the tests can stop, and the store lock's wait.
#ifndef CERTSTORE_TEST_STEP_H
#define CERTSTORE_TEST_STEP_H

namespace certstore {

// Marks a point of a command (after each durable change of a changing one;
// between the reads of a reader without the store lock).  A build with test
// hooks can kill or stop the process there; elsewhere it does nothing.
void test_step(const char *name);
// How long to wait for the store lock, in milliseconds.
long lock_wait_ms();

}  // namespace certstore

#endif  // CERTSTORE_TEST_STEP_H
