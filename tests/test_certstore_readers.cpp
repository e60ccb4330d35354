// SPDX-License-Identifier: MIT
// Readers without the store lock (a user who may not open it) while root
// changes the store: what they report comes from one view that no change
// overlapped.  A reader of the hooked build stops itself between its reads
// of the registry and of the properties, so that a change meets it there
// for certain; a changer of the hooked build stops with its journal written,
// so that the reader meets a change under way for as long as the test says.
#include "harness/certstore_tool.h"
#include "harness/harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace certtest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
const std::string kJournal = "/etc/certs/mgmt/certstore.journal";
const std::string kKeptChanging =
    "certstore: the store kept changing while it was read; try again\n";

// Whether child is still running (has not ended).
bool running(const Child &child) {
    siginfo_t info{};
    return waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The hooked build as user nobody, stopping at its steps first to last.
Child reader_stopping(const std::vector<std::string> &args, int first, int last) {
    return start_tool_as(
        kNobody, kCertstoreHooked, args,
        {"CERTSTORE_TEST_STOP_AT=" + std::to_string(first) + "-" + std::to_string(last)});
}

// What a reader reports about a store of whole certificates, b among them
// or not: no finding of check, no torn row of list, b whole or unknown to
// show.
void expect_whole(const std::string &command, const Result &run, int certificates) {
    if (command == "show" && certificates == 1) {
        EXPECT_EQ(run.status, 4) << run;
        EXPECT_EQ(run.out, "") << run;
        EXPECT_EQ(run.err, "certstore: Unknown certificate reference 'b'\n") << run;
        return;
    }
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.err, "") << run;
    if (command == "check") {
        EXPECT_EQ(run.out, "ok: " + std::to_string(certificates) +
                               (certificates == 1 ? " certificate" : " certificates") +
                               ", no findings\n");
        return;
    }
    EXPECT_THAT(run.out, Not(HasSubstr("(not registered)")));
    EXPECT_THAT(run.out, Not(HasSubstr("(no properties)")));
    if (command == "show") {
        EXPECT_THAT(run.out, HasSubstr("b.pem")) << run;
    } else {
        EXPECT_EQ(lines(run.out).size(), static_cast<std::size_t>(certificates) + 1) << run;
    }
}

// The command line of a reader: show is about b.
std::vector<std::string> reader_args(const std::string &command) {
    if (command == "show") {
        return {"show", "b"};
    }
    return {command};
}

class LocklessReaders : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        install("a", cert_file("a", with_serial(0x61, "a")));
        b_ = cert_file("b", with_serial(0x62, "b"));
    }
    // Installs b where it is missing, removes it where it is there.
    void toggle_b() {
        const bool there = !registered("b").empty();
        const Result run = there ? certstore({"remove", "b"}) : certstore({"install", "b", b_});
        ASSERT_EQ(run.status, 0) << run;
    }
    std::string b_;
};

// A change that lands between the reads of the registry and of the
// properties is seen, and the store read again: neither check, list nor
// show reports the half they would have read (properties without an
// entry).
TEST_F(LocklessReaders, AChangeBetweenTheReadsIsReadAgain) {
    for (const std::string command : {"check", "list", "show"}) {
        SCOPED_TRACE(command);
        Child reader = reader_stopping(reader_args(command), 1, 1);
        ASSERT_TRUE(wait_stopped(reader)) << finish(reader);
        toggle_b();
        ASSERT_EQ(kill(reader.pid, SIGCONT), 0);
        expect_whole(command, finish(reader), 2);
        toggle_b();
    }
}

// A reader reads up to 20 times: 19 reads that a change overlapped are
// followed by a 20th that stands; when all 20 are overlapped, it fails with
// a message of its own and reports nothing about the store.
TEST_F(LocklessReaders, AReaderReadsAgainUpTo20Times) {
    for (const int overlapped : {19, 20}) {
        SCOPED_TRACE(std::to_string(overlapped) + " reads overlapped");
        Child reader = reader_stopping({"check"}, 1, overlapped);
        for (int read = 1; read <= overlapped; ++read) {
            ASSERT_TRUE(wait_stopped(reader)) << "read " << read << "\n" << finish(reader);
            toggle_b();
            ASSERT_EQ(kill(reader.pid, SIGCONT), 0);
        }
        const Result run = finish(reader);
        if (overlapped < 20) {
            expect_whole("check", run, registered("b").empty() ? 1 : 2);
        } else {
            EXPECT_EQ(run.status, 1) << run;
            EXPECT_EQ(run.out, "") << run;
            EXPECT_EQ(run.err, kKeptChanging) << run;
        }
    }
}

// A reader that meets a change under way (its journal written) waits for it
// to end, up to 2 s, and then reads the store as changed; a change that
// stays longer is read as it is, with a warning and its finding.
TEST_F(LocklessReaders, AChangeUnderWayIsWaitedForUpTo2Seconds) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the change ends after 1 s" : "the change stays");
        // The install's first step writes the journal's temporary file, its
        // second links the journal.
        Child changer =
            start_tool(kCertstoreHooked, {"install", "b", b_}, {"CERTSTORE_TEST_STOP_AT=2"});
        ASSERT_TRUE(wait_stopped(changer)) << finish(changer);
        ASSERT_TRUE(exists(kJournal));
        const auto started = Clock::now();
        Child reader = start_tool_as(kNobody, kCertstore, {"check"});
        if (ends) {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(running(reader)) << "the reader waited less than 1 s";
            ASSERT_EQ(kill(changer.pid, SIGCONT), 0);
            const Result installed = finish(changer);
            EXPECT_EQ(installed.status, 0) << installed;
            expect_whole("check", finish(reader), 2);
            toggle_b();
            continue;
        }
        const Result run = finish(reader);
        const auto waited = Clock::now() - started;
        EXPECT_GE(waited, 1800ms);
        EXPECT_LT(waited, 10s);
        EXPECT_EQ(run.status, 3) << run;
        EXPECT_THAT(run.out, HasSubstr("damage interrupted-transaction: "));
        EXPECT_THAT(run.err, HasSubstr("an interrupted change is pending (" + kJournal + ")"));
        ASSERT_EQ(kill(changer.pid, SIGCONT), 0);
        const Result installed = finish(changer);
        EXPECT_EQ(installed.status, 0) << installed;
        toggle_b();
    }
}

// Root installs and removes in a loop while nobody runs check, list and
// show one after another: no reader reports damage or a torn row; one that
// finds no view without a change says so.
TEST_F(LocklessReaders, ReadersDuringChangesReportNoDamage) {
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        while (!stop) {
            toggle_b();
            ++changes;
        }
    });
    // Stopped and joined on every way out of the test.
    const std::unique_ptr<std::thread, std::function<void(std::thread *)>> joined(
        &changer, [&stop](std::thread *thread) {
            stop = true;
            thread->join();
        });
    int whole = 0;
    int runs = 0;
    // A few seconds, and ten changes at least (an emulator runs slower).
    const auto started = Clock::now();
    while ((Clock::now() < started + 4s || changes < 10) && Clock::now() < started + 30s) {
        const std::string command = runs % 3 == 0 ? "check" : runs % 3 == 1 ? "list" : "show";
        Result run = certstore_as(kNobody, reader_args(command));
        ++runs;
        // The library's service lock is everybody's: a reader may meet it
        // held by the changer, and says so.
        const std::string waited =
            "certstore: waiting for the service lock on /etc/certs/mgmt/conf/properties.conf, "
            "held by another program (the library gives up after about 32 s)\n";
        if (run.err.rfind(waited, 0) == 0) {
            run.err.erase(0, waited.size());
        }
        if (run.status == 1 && run.err == kKeptChanging) {
            continue;
        }
        SCOPED_TRACE(command + ", run " + std::to_string(runs));
        // The number of certificates that the run saw, if it is whole.
        const int seen = command == "check"  ? (run.out.rfind("ok: 1 ", 0) == 0 ? 1 : 2)
                         : command == "list" ? static_cast<int>(lines(run.out).size()) - 1
                                             : (run.status == 4 ? 1 : 2);
        expect_whole(command, run, seen);
        if (HasFailure()) {
            return;
        }
        ++whole;
    }
    stop = true;
    EXPECT_GE(changes, 10) << "root changed the store too seldom to test anything";
    EXPECT_GT(whole, 0) << "no reader of " << runs << " found a view";
}

}  // namespace
