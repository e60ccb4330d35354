// SPDX-License-Identifier: MIT
// certstore's journal, end to end: files in its place that are not the
// tool's own, crafted journals that name what is not theirs, a settlement
// that fails, and journals of the first format.
#include "harness/certstore_tool.h"
#include "harness/harness.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

const std::string kJournal = "/etc/certs/mgmt/certstore.journal";
constexpr int kKilled = 128 + SIGKILL;

// Runs the installed tool, killed if it has not ended within a minute: a
// command that hangs is a fault, and shows as status 137 here.
Result run_bounded(const std::vector<std::string> &args) {
    Child child = start_tool(kCertstore, args);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (!ended.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
            kill(child.pid, SIGKILL);
        }
    });
    Result run = finish(child);
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    return run;
}

// The message of a journal that is not the tool's own.
std::string refused(const std::string &problem) {
    return "the journal " + kJournal + " " + problem + "; check the store and remove it";
}

// A journal of the first format, as the tool wrote it before.
std::string first_format(const std::string &command, const std::string &id, const std::string &file,
                         const std::string &path, const char *had, bool keep_file) {
    return "certstore-journal 1\ncommand=" + command + "\nid=" + id + "\nfile=" + file +
           "\npath=" + path + "\nhad_entry=" + had[0] + "\nhad_record=" + had[1] +
           "\nhad_file=" + had[2] + "\nkeep_file=" + (keep_file ? "1" : "0") + "\n";
}

class Journal : public Certstore {
protected:
    // A fresh store holding "web" and "ca": the same bytes every time.
    void prepare() {
        kept_.make("web and ca", [&] {
            certtest::wipe_store();
            Certstore::SetUp();
            install("web", web_);
            install("ca", ca_, true);
        });
    }
    KeptStores kept_;

    const std::string web_ = cert_file("web", with_serial(0x51, "web"));
    const std::string ca_ = cert_file("ca", ca_recipe("ca", 0x52));
    const std::string new_ = cert_file("new", with_serial(0x53, "new"));
};

// Whatever lies where the journal belongs, if it is not a regular file of
// root's (or the running user's) that only its owner may write, of at most
// a journal's size, and one that the tool understands, every command
// refuses it at once, naming the file and what is wrong; nothing changes,
// nothing hangs, and check calls it damage.
TEST_F(Journal, AnythingButTheToolsOwnJournalIsRefusedAtOnce) {
    const struct {
        const char *name;
        std::function<void()> plant;
        std::string problem;
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo(kJournal.c_str(), 0600), 0); },
         "is a FIFO, not a regular file"},
        {"a link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kJournal.c_str()), 0); },
         "is a symbolic link"},
        {"a dangling link",
         [] { ASSERT_EQ(symlink("/etc/certs/mgmt/nothing", kJournal.c_str()), 0); },
         "is a symbolic link"},
        {"a directory", [] { ASSERT_EQ(mkdir(kJournal.c_str(), 0700), 0); },
         "is a directory, not a regular file"},
        {"a sparse file of 1 GiB",
         [] {
             write_file(kJournal, "certstore-journal 2\n", 0600);
             ASSERT_EQ(truncate(kJournal.c_str(), 1L << 30), 0);
         },
         "is 1073741824 bytes long, more than the 67108864 a journal may hold"},
        {"one byte longer than a journal may be",
         [] {
             write_file(kJournal, "certstore-journal 2\n", 0600);
             ASSERT_EQ(truncate(kJournal.c_str(), (64L << 20) + 1), 0);
         },
         "is 67108865 bytes long, more than the 67108864 a journal may hold"},
        {"another user's",
         [] {
             write_file(kJournal,
                        first_format("install", "x", "x.pem", kStore + "/x.pem", "000", false),
                        0600);
             ASSERT_EQ(chown(kJournal.c_str(), 1234, 1234), 0);
         },
         "is owned by uid 1234, neither root nor the running user"},
        {"writable by others",
         [] {
             write_file(kJournal,
                        first_format("install", "x", "x.pem", kStore + "/x.pem", "000", false),
                        0666);
         },
         "is writable by group or others (mode 0666)"},
        {"writable by the group",
         [] {
             write_file(kJournal,
                        first_format("install", "x", "x.pem", kStore + "/x.pem", "000", false),
                        0620);
         },
         "is writable by group or others (mode 0620)"},
        {"garbled", [] { write_file(kJournal, "certstore-journal 1\ncommand=format\n", 0600); },
         "cannot be understood"},
        {"a step of no known kind",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=install\nid=x\nno-return=end\n"
                        "step=rename-file path=/etc/passwd\n",
                        0600);
         },
         "cannot be understood"},
        // Steps that differ from the tool's own by one field or letter.
        {"a file step without its hash",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=install\nid=x\nno-return=end\n"
                        "step=create-file path=" +
                            kStore + "/x.pem\n",
                        0600);
         },
         "cannot be understood"},
        {"a record step without its hash",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=install\nid=x\nno-return=end\n"
                        "step=store-record\n",
                        0600);
         },
         "cannot be understood"},
        {"a step with a field it does not take",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=install\nid=x\nno-return=end\n"
                        "step=add-entry file=x.pem mode=0644\n",
                        0600);
         },
         "cannot be understood"},
        {"a step name that only starts like one",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=install\nid=x\nno-return=end\n"
                        "step=create-file-x path=" +
                            kStore + "/x.pem sha256=" + std::string(64, '0') + "\n",
                        0600);
         },
         "cannot be understood"},
        {"a point of no return past its steps",
         [] {
             write_file(kJournal,
                        "certstore-journal 2\ncommand=remove\nid=x\nno-return=2\n"
                        "step=remove-entry file=x.pem\n",
                        0600);
         },
         "cannot be understood"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        c.plant();
        const Snapshot before = snapshot();
        const std::string message = refused(c.problem);

        const Result install_run = run_bounded({"install", "new", new_});
        EXPECT_EQ(install_run.status, 1) << install_run;
        EXPECT_THAT(install_run.err, HasSubstr("certstore: install 'new': " + message + "\n"));
        const Result list = run_bounded({"list"});
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_THAT(list.err, HasSubstr("certstore: warning: " + message));
        EXPECT_THAT(list.out, HasSubstr("web"));
        // No command of the tool settles it: the warning does not send
        // people to one, and the mend removes the journal.
        EXPECT_THAT(list.err, Not(HasSubstr("check --repair")));
        const Result check = run_bounded({"check"});
        EXPECT_EQ(check.status, 3) << check;
        EXPECT_THAT(check.out, HasSubstr(message));
        const std::string::size_type at = check.out.find("; mend: ");
        ASSERT_NE(at, std::string::npos) << check;
        const std::string mend = check.out.substr(at + 8, check.out.find('\n', at) - at - 8);
        EXPECT_THAT(mend, ::testing::StartsWith("rm ")) << check;
        const Result repair = run_bounded({"check", "--repair"});
        EXPECT_EQ(repair.status, 1) << repair;
        EXPECT_THAT(repair.err, HasSubstr(message));
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(exists(kJournal));
        ASSERT_EQ(system(mend.c_str()), 0) << mend;
        EXPECT_FALSE(exists(kJournal)) << mend;
        const Result mended = run_bounded({"check"});
        EXPECT_EQ(mended.status, 0) << mended;
    }
}

// A journal that the tool could have written but that names what is not
// its id's to change (another id's file, a file of the store itself, a
// file outside the store folder, a record of other contents) changes
// nothing: settling leaves the store alone, says why, and drops the
// journal, so that it stops no later change.
TEST_F(Journal, AJournalThatNamesWhatIsNotItsOwnChangesNothing) {
    prepare();
    const std::string web_pem = read_file(kStore + "/web.pem").value();
    const std::string registry = read_file(kRegistry).value();
    const std::string victim = kInputs + "/victim";
    const std::string zeros(64, '0');
    const auto current = [](const std::string &id, const std::string &steps,
                            const char *command = "install", const char *no_return = "end") {
        return std::string("certstore-journal 2\ncommand=") + command + "\nid=" + id +
               "\nno-return=" + no_return + "\n" + steps;
    };
    const struct {
        const char *name;
        std::string journal;
        std::string left;  // what the warning says was left alone
    } cases[] = {
        {"first format: another id's file",
         first_format("install", "x", "web.pem", kStore + "/web.pem", "000", false),
         "'" + kStore + "/web.pem': it is the file of 'web'"},
        {"first format: the registry",
         first_format("install", "x", "certificates.conf", kRegistry, "000", false),
         "'" + kRegistry + "': it is a file of the store itself"},
        {"first format: a path outside the store folder",
         first_format("install", "x", victim, victim, "000", false),
         "'" + victim + "': it is not in the store folder"},
        {"first format: a remove of another id's file",
         first_format("remove", "x", "web.pem", kStore + "/web.pem", "000", false),
         "'" + kStore + "/web.pem': it is the file of 'web'"},
        {"another id's file, its hash and all",
         current("x",
                 "step=remove-file path=" + kStore + "/web.pem sha256=" + sha256_hex(web_pem) +
                     "\n",
                 "remove", "0"),
         "'" + kStore + "/web.pem': it is the file of 'web'"},
        {"the registry, its hash and all",
         current("x",
                 "step=create-file path=" + kRegistry + " sha256=" + sha256_hex(registry) + "\n"),
         "'" + kRegistry + "': it is a file of the store itself"},
        {"a path outside the store folder, its hash and all",
         current("x", "step=create-file path=" + victim + " sha256=" + sha256_hex("mine") + "\n"),
         "'" + victim + "': it is not in the store folder"},
        {"a record of other contents",
         current("web",
                 "step=create-file path=" + kStore + "/web.pem sha256=" + sha256_hex(web_pem) +
                     "\nstep=store-record sha256=" + zeros + "\nstep=add-entry file=web.pem\n"),
         "the property record of 'web': its contents are not the ones the journal names"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        write_file(victim, "mine");
        const Snapshot before = snapshot();
        write_file(kJournal, c.journal, 0600);
        const Result list = run_bounded({"list"});
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_THAT(list.err, HasSubstr("unsettled, its journal removed: " + c.left));
        EXPECT_THAT(list.out, HasSubstr("web"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(read_file(victim), "mine");
        EXPECT_EQ(certstore({"check"}).status, 0);
    }
}

// A file step is settled only where the file holds what the journal's hash
// says: an undone create or a finished remove would otherwise take a file
// that no other rule guards (the id's own name, in the store folder, no
// other id's), and a replace would count as finished.
TEST_F(Journal, AFileStepIsSettledOnlyWhereItsHashMatches) {
    const std::string journal_head = "certstore-journal 2\ncommand=";
    const std::string theirs = sha256_hex("what the command wrote\n");
    const struct {
        const char *name;
        std::string file;  // holds "mine\n" beforehand
        std::string journal;
    } cases[] = {
        {"an install undone: a file of the id's name, not registered", kStore + "/x.pem",
         journal_head + "install\nid=x\nno-return=end\nstep=create-file path=" + kStore +
             "/x.pem sha256=" + theirs + "\n"},
        {"a remove finished: the id's own file", kStore + "/web.pem",
         journal_head + "remove\nid=web\nno-return=0\nstep=remove-file path=" + kStore +
             "/web.pem sha256=" + theirs + "\n"},
        {"a replace: neither the old file nor the new one", kStore + "/web.pem",
         journal_head + "replace\nid=web\nno-return=1\nstep=replace-file path=" + kStore +
             "/web.pem sha256=" + theirs + " old-sha256=" + sha256_hex("before\n") + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        write_file(c.file, "mine\n");
        const Snapshot before = snapshot();
        write_file(kJournal, c.journal, 0600);
        const Result list = run_bounded({"list"});
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_THAT(list.err, HasSubstr("unsettled, its journal removed: '" + c.file +
                                        "': its contents are not the ones the journal names"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(read_file(c.file), "mine\n");
        EXPECT_FALSE(exists(kJournal));
    }
}

// Undoing an install whose id a hand-written registry names twice, the
// earlier line not UTF-8, takes every line of it: the registry still lists.
TEST_F(Journal, UndoingAnEntryTheRegistryNamesTwiceTakesEveryLine) {
    prepare();
    write_file(kRegistry, "[Certificates]\nweb=\xff\nca=ca.pem\nweb=web.pem\n");
    write_file(kJournal,
               first_format("install", "web", "web.pem", kStore + "/web.pem", "000", false), 0600);
    const Result settled = run_bounded({"list"});
    EXPECT_EQ(settled.status, 0) << settled;
    EXPECT_THAT(settled.err, HasSubstr("certstore: undid an interrupted install of 'web'"));
    const Result list = run_bounded({"list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(list.out, HasSubstr("ca"));
    EXPECT_EQ(registered("web"), "");
    EXPECT_EQ(registered("ca"), "ca.pem");
    EXPECT_FALSE(exists(kStore + "/web.pem"));
}

// A settlement that fails keeps the journal and fails the command that
// needed it; once the cause is gone the next command settles it.
TEST_F(Journal, ASettlementThatFailsKeepsTheJournal) {
    prepare();
    const Snapshot before = snapshot();
    // Killed once its entry is added: only the journal's removal is left.
    const Result killed =
        run_tool(kCertstoreHooked, {"install", "new", new_}, {"CERTSTORE_TEST_KILL_AT=6"});
    ASSERT_EQ(killed.status, kKilled) << killed;
    ASSERT_EQ(registered("new"), "new.pem");
    // The library cannot put its temporary file for the registry in place.
    const std::string blocker = kStore + "/.certificates.conf.tmp";
    write_file(blocker + "/blocker", "");

    const std::string failed = "cannot settle an interrupted install of 'new' (file '" + kStore +
                               "/new.pem'): Failed to save '" + kRegistry + "'";
    const Result install_run = run_bounded({"install", "other", ca_});
    EXPECT_EQ(install_run.status, 1) << install_run;
    EXPECT_THAT(install_run.err, HasSubstr(failed));
    EXPECT_TRUE(exists(kJournal));
    const Result repair = run_bounded({"check", "--repair"});
    EXPECT_EQ(repair.status, 1) << repair;
    EXPECT_THAT(repair.err, HasSubstr(failed));
    EXPECT_TRUE(exists(kJournal));
    const Result list = run_bounded({"list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(list.err, HasSubstr("warning: " + failed));
    EXPECT_TRUE(exists(kJournal));
    EXPECT_EQ(registered("new"), "new.pem");

    ASSERT_EQ(unlink((blocker + "/blocker").c_str()), 0);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    const Result next = run_bounded({"list"});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_THAT(next.err, HasSubstr("certstore: undid an interrupted install of 'new'"));
    EXPECT_FALSE(exists(kJournal));
    EXPECT_EQ(snapshot(), before);
}

// A remove whose record cannot be removed has changed nothing, and leaves
// no journal: the record is its point of no return.
TEST_F(Journal, ARemoveThatFailsBeforeItsPointOfNoReturnIsUndone) {
    prepare();
    const Snapshot before = snapshot();
    const std::string blocker = "/etc/certs/mgmt/conf/.properties.conf.tmp";
    write_file(blocker + "/blocker", "");
    const Snapshot blocked = snapshot();
    const Result run = run_bounded({"remove", "web"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("Failed to save"));
    EXPECT_FALSE(exists(kJournal));
    EXPECT_EQ(snapshot(), blocked);
    ASSERT_EQ(unlink((blocker + "/blocker").c_str()), 0);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    EXPECT_EQ(snapshot(), before);
}

// The journal is the running command's own, mode 0600, also where the
// registry belongs to another user.  (A store folder of another user is
// refused before anything is written: see test_certstore_folders.)
TEST_F(Journal, TheJournalIsTheCommandsOwn) {
    prepare();
    ASSERT_EQ(chown(kRegistry.c_str(), 1234, 1234), 0);
    const Result killed =
        run_tool(kCertstoreHooked, {"install", "new", new_}, {"CERTSTORE_TEST_KILL_AT=2"});
    ASSERT_EQ(killed.status, kKilled) << killed;
    struct stat st {};
    ASSERT_EQ(lstat(kJournal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(read_file(kJournal).value_or(""),
                HasSubstr("certstore-journal 2\ncommand=install\nid=new\nno-return=end\n"
                          "step=create-file path=" +
                          kStore + "/new.pem sha256="));
    const Result next = run_bounded({"list"});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_FALSE(exists(kJournal));
}

// The longest id that a command line can carry (an argument of up to
// 128 KiB), every byte of it escaped, still fits the journal.
TEST_F(Journal, TheLongestIdOfACommandLineIsJournaled) {
    prepare();
    const Snapshot before = snapshot();
    const std::string id(128 * 1024 - 1, '%');
    const Result killed =
        run_tool(kCertstoreHooked, {"install", id, new_}, {"CERTSTORE_TEST_KILL_AT=5"});
    ASSERT_EQ(killed.status, kKilled) << killed;
    EXPECT_GT(read_file(kJournal).value_or("").size(), 3 * id.size());
    const Result next = run_bounded({"list"});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_THAT(next.err, HasSubstr("certstore: undid an interrupted install of '%%%"));
    EXPECT_EQ(snapshot(), before);
    const Result whole = run_bounded({"install", id, new_});
    EXPECT_EQ(whole.status, 0) << whole;
}

// A journal of the first format, left by an earlier certstore, is settled
// as that one would have: an install undone, a remove finished.
TEST_F(Journal, AJournalOfTheFirstFormatIsSettled) {
    const struct {
        const char *name;
        std::vector<std::string> command;
        int kill_at;  // a step at which every part has changed already
        std::string journal;
        const char *verb;
    } cases[] = {
        {"install",
         {"install", "new", new_},
         6,
         first_format("install", "new", "new.pem", kStore + "/new.pem", "000", false),
         "undid"},
        {"remove",
         {"remove", "web"},
         3,
         first_format("remove", "web", "web.pem", kStore + "/web.pem", "111", false),
         "finished"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        const Snapshot before = snapshot();
        ASSERT_EQ(certstore(c.command).status, 0);
        const Snapshot after = snapshot();
        prepare();
        const Result killed = run_tool(kCertstoreHooked, c.command,
                                       {"CERTSTORE_TEST_KILL_AT=" + std::to_string(c.kill_at)});
        ASSERT_EQ(killed.status, kKilled) << killed;
        write_file(kJournal, c.journal, 0600);
        const Result next = run_bounded({"list"});
        EXPECT_EQ(next.status, 0) << next;
        EXPECT_THAT(next.err,
                    HasSubstr(std::string("certstore: ") + c.verb + " an interrupted " + c.name));
        EXPECT_EQ(snapshot(), c.verb == std::string("undid") ? before : after);
    }
}

// The steps of the journal that a command writes before its first change,
// each marked as a step of the command's id, as an apply's journal holds
// them.
std::string steps_of(const std::vector<std::string> &command, const std::string &id) {
    for (int k = 1; k <= 4; ++k) {
        const Result killed =
            run_tool(kCertstoreHooked, command, {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)});
        const std::optional<std::string> text = read_file(kJournal);
        if (killed.status == kKilled && text) {
            EXPECT_EQ(unlink(kJournal.c_str()), 0);
            std::string steps;
            for (const std::string &line : lines(*text)) {
                if (line.compare(0, 5, "step=") == 0) {
                    const std::size_t space = line.find(' ');
                    steps += line.substr(0, space) + " id=" + id +
                             (space == std::string::npos ? "" : line.substr(space)) + "\n";
                }
            }
            return steps;
        }
    }
    ADD_FAILURE() << "no journal of " << id;
    return "";
}

// The journal of an apply holds the steps of several ids, the new contents
// staged beside it: settled, it is finished from those, wherever the
// interruption came, and the staged folder goes with the journal.
TEST_F(Journal, AnApplyJournalIsFinishedFromItsStagedContents) {
    const std::string renewed_ca = cert_file("ca2", ca_recipe("ca", 0x54));
    const std::vector<std::vector<std::string>> commands = {
        {"install", "new", new_}, {"replace", "ca", renewed_ca}, {"remove", "web"}};
    prepare();
    for (const auto &command : commands) {
        ASSERT_EQ(certstore(command).status, 0);
    }
    const Snapshot after = snapshot();
    prepare();
    std::string steps;
    for (const auto &command : commands) {
        steps += steps_of(command, command[1]);
    }
    const std::string journal =
        "certstore-journal 2\ncommand=apply\nid=\nno-return=0\n" + steps + "step=sync-ca-folder\n";
    const std::string staged = "/etc/certs/mgmt/certstore.staged";
    const struct {
        const char *name;
        std::size_t done;  // how many of the commands had their way already
    } cases[] = {{"nothing done yet", 0}, {"the install done", 1}, {"all but the remove", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        for (std::size_t i = 0; i < c.done; ++i) {
            ASSERT_EQ(certstore(commands[i]).status, 0);
        }
        ASSERT_EQ(mkdir(staged.c_str(), 0700), 0);
        for (const std::string &file : {new_, renewed_ca}) {
            const std::optional<std::string> pem = read_file(file);
            ASSERT_TRUE(pem.has_value());
            write_file(staged + "/" + sha256_hex(*pem), *pem, 0600);
        }
        write_file(kJournal, journal, 0600);
        const Result list = run_bounded({"list"});
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_THAT(list.err, HasSubstr("certstore: finished an interrupted apply"));
        EXPECT_EQ(snapshot(), after);
        EXPECT_FALSE(exists(staged));
        EXPECT_FALSE(exists(kJournal));
    }
    // Staged contents without a journal (an apply stopped before it wrote
    // its journal) are swept; nothing else changes.
    prepare();
    const Snapshot before = snapshot();
    ASSERT_EQ(mkdir(staged.c_str(), 0700), 0);
    write_file(staged + "/" + sha256_hex("x\n"), "x\n", 0600);
    const Result list = run_bounded({"list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
