// SPDX-License-Identifier: MIT
// Several processes storing, removing, reading and holding the service lock
// at once on one properties file.
//
// Here a pause of the service lock lasts 10 ms instead of a second, so that
// a contended wait stays short (a store may then give up; it says so).
#include "harness/interpose.h"
#include "test_properties_fixture.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace proptest;

static void pause_ms(long ms) {
    struct timespec ts {
        0, ms * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
}

// Every pause of the service lock lasts 10 ms.
[[maybe_unused]] static const bool g_short_pauses = (certtest::g_pause_ms = 10, true);

namespace {

constexpr int kWriters = 4;
constexpr int kStoresEach = 25;

// What the processes tell each other and the test, in shared memory.
struct Shared {
    int stored[kWriters][kStoresEach];   // result of each store, -1 not run
    int removed[kWriters][kStoresEach];  // 1 once a removal returned 0
    std::atomic<int> writers_running;
    std::atomic<int> holders_inside;
    std::atomic<int> overlaps;       // two explicit holders inside at once
    std::atomic<int> changed_held;   // records added while a holder held
    std::atomic<int> bad_snapshots;  // a file that did not parse or lacked keys
    std::atomic<int> bad_reads;      // a read that failed for another reason
    std::atomic<int> snapshots;
    std::atomic<int> holds;
};

Shared *map_shared() {
    void *p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    Shared *s = new (p) Shared();
    for (auto &row : s->stored) {
        for (int &v : row) {
            v = -1;
        }
    }
    return s;
}

std::string id_of(int writer, int n) {
    return "w" + std::to_string(writer) + " #" + std::to_string(n);
}

// The groups of the file as it is now; false if it is not a whole file of
// whole records (every group written by a store holds all 25 keys).
bool snapshot(std::set<std::string> *groups) {
    const auto text = certtest::read_file(kPath);
    if (!text) {
        return false;
    }
    GKeyFile *key_file = g_key_file_new();
    bool ok =
        g_key_file_load_from_data(key_file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr) ||
        text->empty();
    gchar **names = g_key_file_get_groups(key_file, nullptr);
    for (gchar **g = names; ok && *g != nullptr; ++g) {
        groups->insert(*g);
        for (const char *key : kKeys) {
            ok = ok && g_key_file_has_key(key_file, *g, key, nullptr);
        }
    }
    g_strfreev(names);
    g_key_file_free(key_file);
    return ok;
}

void run_writer(Shared *s, int writer) {
    for (int n = 0; n < kStoresEach; ++n) {
        const std::string id = id_of(writer, n);
        s->stored[writer][n] =
            Record::tagged(id).set("pem", "-----BEGIN X-----\n" + id + "\n").store(id.c_str());
    }
    s->writers_running.fetch_sub(1);
}

// Removes every third record of every writer, again and again, until the
// writers are done.
void run_remover(Shared *s) {
    while (s->writers_running.load() > 0) {
        for (int w = 0; w < kWriters; ++w) {
            for (int n = 0; n < kStoresEach; n += 3) {
                if (s->removed[w][n] == 0 &&
                    cert_util_remove_cert_from_properties(id_of(w, n).c_str()) == 0) {
                    s->removed[w][n] = 1;
                }
                pause_ms(1);
            }
        }
    }
}

// Reads the file directly and through the library while the others work.
void run_reader(Shared *s) {
    while (s->writers_running.load() > 0) {
        std::set<std::string> groups;
        if (!snapshot(&groups)) {
            s->bad_snapshots.fetch_add(1);
        }
        if (s->snapshots.fetch_add(1) % 8 != 7) {
            continue;
        }
        Arrays out;
        cert_util_clear_error();
        // A read may give up waiting for the lock (nothing recorded then);
        // any other failure means it saw a broken file.
        if (out.read(nullptr) != 0 && cert_util_error_code() != CERT_UTIL_OK) {
            s->bad_reads.fetch_add(1);
        }
    }
}

// Takes the service lock as an outside program would and checks that
// nobody else holds it meanwhile: no other holder inside, no store writing.
void run_holder(Shared *s) {
    while (s->writers_running.load() > 0) {
        int fd = -1;
        if (cert_util_lock(&fd, kPath) != 0) {
            continue;
        }
        if (s->holders_inside.fetch_add(1) != 0) {
            s->overlaps.fetch_add(1);
        }
        std::set<std::string> before;
        std::set<std::string> after;
        snapshot(&before);
        pause_ms(1);
        snapshot(&after);
        if (before != after) {
            s->changed_held.fetch_add(1);
        }
        s->holds.fetch_add(1);
        s->holders_inside.fetch_sub(1);
        cert_util_unlock(fd);
        // Leave the others a chance.
        pause_ms(3);
    }
}

template <typename Fn>
pid_t spawn(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    EXPECT_GT(pid, 0);
    return pid;
}

void wait_all(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The encoded group name of an id, as the codec writes it.
std::string group_of(const std::string &id) {
    std::string out;
    for (char c : id) {
        if (c == ' ') {
            out += "%20";
        } else if (c == '#') {
            out += "%23";
        } else {
            out += c;
        }
    }
    return out;
}

// Runs the writers together with the given other processes until the
// writers are done; the shared record of what happened.
Shared *run_with_writers(const std::vector<std::function<void(Shared *)>> &others) {
    write_properties("");
    Shared *s = map_shared();
    s->writers_running = kWriters;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pids.push_back(spawn([=] { run_writer(s, w); }));
    }
    for (const auto &other : others) {
        pids.push_back(spawn([=] { other(s); }));
    }
    wait_all(pids);
    EXPECT_EQ(s->bad_snapshots.load(), 0);
    EXPECT_EQ(s->bad_reads.load(), 0);
    EXPECT_GT(s->snapshots.load(), 0);
    return s;
}

TEST(PropertiesConcurrency, StoresAndRemovalsLoseNothingAndNoReaderSeesAPartialFile) {
    Shared *s = run_with_writers({run_remover, run_reader});
    std::set<std::string> expected;
    int stored = 0;
    int removed = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (int n = 0; n < kStoresEach; ++n) {
            ASSERT_NE(s->stored[w][n], -1);
            stored += s->stored[w][n] == 0;
            removed += s->removed[w][n];
            if (s->stored[w][n] == 0 && s->removed[w][n] == 0) {
                expected.insert(group_of(id_of(w, n)));
            }
        }
    }
    std::set<std::string> groups;
    EXPECT_TRUE(snapshot(&groups));
    EXPECT_EQ(groups, expected);
    EXPECT_GT(stored, kWriters * kStoresEach / 2) << "too few stores got the lock";
    EXPECT_GT(removed, 0);
    munmap(s, sizeof(Shared));
}

TEST(PropertiesConcurrency, HoldersOfTheServiceLockNeverOverlap) {
    Shared *s = run_with_writers({run_holder, run_holder, run_reader});
    EXPECT_GT(s->holds.load(), 0);
    EXPECT_EQ(s->overlaps.load(), 0);
    EXPECT_EQ(s->changed_held.load(), 0);
    std::set<std::string> groups;
    EXPECT_TRUE(snapshot(&groups));
    int stored = 0;
    for (auto &row : s->stored) {
        for (int v : row) {
            stored += v == 0;
        }
    }
    EXPECT_EQ(static_cast<int>(groups.size()), stored);
    munmap(s, sizeof(Shared));
}

}  // namespace
