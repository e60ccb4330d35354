// SPDX-License-Identifier: MIT
// Stand-ins for sleep() and fsync(), which the library reaches through the
// PLT.  Only the test executables that link the certutil_interpose object
// (tests/CMakeLists.txt names them) get them; there they replace the C
// library's calls for the whole process, the library's included.
//
// sleep() never waits for its argument: a pause counts, lasts g_pause_ms
// milliseconds (0: none) and then runs g_on_pause.  fsync() syncs for real
// unless a fault is armed.
#ifndef CERTUTIL_TEST_INTERPOSE_H
#define CERTUTIL_TEST_INTERPOSE_H

#include <atomic>
#include <functional>

namespace certtest {

// Pauses so far (sleep() calls).
extern std::atomic<int> g_pauses;
// How long each pause really lasts, in milliseconds.
extern std::atomic<int> g_pause_ms;
// Called after each pause with its number (g_pauses).  Set it only while no
// other thread of the process can pause.
extern std::function<void(int)> g_on_pause;

// While set, every fsync() fails with EIO.
extern std::atomic<bool> g_fail_fsync;
// Asked before each fsync(): a nonzero answer is the errno the call fails
// with.
using FsyncFault = int (*)(int fd);
extern std::atomic<FsyncFault> g_fsync_fault;
// A sync of a folder, or of a regular file, first waits this long (ms).
extern std::atomic<int> g_folder_sync_delay_ms;
extern std::atomic<int> g_file_sync_delay_ms;

}  // namespace certtest

#endif  // CERTUTIL_TEST_INTERPOSE_H
