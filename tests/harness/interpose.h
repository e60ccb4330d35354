// SPDX-License-Identifier: MIT
// Stand-ins for system calls that the library and its platform layer reach
// through the PLT: sleep(), nanosleep(), fsync(), and the calls of the
// synced write and the locks (open, write, fchmod, fchown, link, rename,
// renameat2, stat, fstat).  Only the test executables that link the certutil_interpose object
// (tests/CMakeLists.txt names them) get them; there they replace the C
// library's calls for the whole process, the library's included.
//
// sleep() never waits for its argument: a pause counts, lasts g_pause_ms
// milliseconds (0: none) and then runs g_on_pause.  Every other stand-in
// passes straight through to the C library unless a fault is armed.
#ifndef CERTUTIL_TEST_INTERPOSE_H
#define CERTUTIL_TEST_INTERPOSE_H

#include <atomic>
#include <cstddef>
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

// nanosleep(): while g_instant_nanosleep is set, returns at once and adds
// the time asked for to g_nanosleep_asked_ns; a bounded wait then runs out
// at once, and its length can be read off.
extern std::atomic<bool> g_instant_nanosleep;
extern std::atomic<long long> g_nanosleep_asked_ns;

// Asked before each open(), write(), fchmod(), fchown(), link(), rename(),
// renameat2(), stat() and fstat() with the call's name: a nonzero answer is
// the errno the call fails with.
using CallFault = int (*)(const char *call);
extern std::atomic<CallFault> g_call_fault;
// Asked before each write() that does not fail: an answer below count is
// the number of bytes the call writes (a short write).
using WriteLimit = size_t (*)(size_t count);
extern std::atomic<WriteLimit> g_write_limit;

}  // namespace certtest

#endif  // CERTUTIL_TEST_INTERPOSE_H
