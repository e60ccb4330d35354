// SPDX-License-Identifier: MIT
// certstore's store transaction, end to end: kills at each step, races of
// two changing commands, the order of its durable writes, the store lock
// and the library's service lock, and what init creates.
#include "harness/certstore_tool.h"
#include "harness/harness.h"

#include "cert_util.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

const std::string kMgmt = "/etc/certs/mgmt";
const std::string kLock = "/etc/certs/mgmt/certstore.lock";
const std::string kJournal = "/etc/certs/mgmt/certstore.journal";
const std::string kConf = "/etc/certs/mgmt/conf";
const std::string kCaFolder = "/etc/certs/mgmt/ca";
const std::string kCrlFile = "/etc/certs/mgmt/crl/crl.pem";
const std::string kCrlRecord = kCrlFile + ".sha256";
constexpr int kKilled = 128 + SIGKILL;

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The library's own temporary names (".NAME.tmp") and its writers' lock
// files (".NAME.lock", which a power loss may bring back), which it clears
// itself on its next write of that file.
Snapshot without_library_temps(Snapshot s) {
    s.tree.erase(std::remove_if(s.tree.begin(), s.tree.end(),
                                [](const std::string &path) {
                                    const std::string name = path.substr(path.rfind('/') + 1);
                                    const auto ends_with = [&name](const std::string &suffix) {
                                        return name.size() > suffix.size() + 1 &&
                                               name.compare(name.size() - suffix.size(),
                                                            suffix.size(), suffix) == 0;
                                    };
                                    return name[0] == '.' &&
                                           (ends_with(".tmp") || ends_with(".lock"));
                                }),
                 s.tree.end());
    return s;
}

// The store lock held by the test process, as another certstore would.
class HeldLock {
public:
    explicit HeldLock(int operation) {
        fd_ = open(kLock.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, operation), 0);
        if (operation == LOCK_EX) {
            const std::string pid = std::to_string(getpid()) + "\n";
            EXPECT_EQ(pwrite(fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    ~HeldLock() { release(); }
    void release() {
        if (fd_ >= 0) {
            EXPECT_EQ(ftruncate(fd_, 0), 0);
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// The CRL file and its record, which a snapshot names but does not read.
struct CrlState {
    std::optional<std::string> file;
    std::optional<std::string> record;
    bool operator==(const CrlState &o) const { return file == o.file && record == o.record; }
};

std::ostream &operator<<(std::ostream &os, const CrlState &s) {
    return os << "CRL file:\n"
              << s.file.value_or("(none)\n") << "record: " << s.record.value_or("(none)\n");
}

CrlState crl_state() { return {read_file(kCrlFile), read_file(kCrlRecord)}; }

// The record names the CRL file as it is, and there is none without a file.
void expect_crl_recorded() {
    const CrlState now = crl_state();
    EXPECT_EQ(now.record,
              now.file ? std::optional<std::string>(sha256_hex(*now.file) + "  " + kCrlFile + "\n")
                       : std::nullopt);
}

// The store before a change and after it, the library's temporary names
// aside.
struct Ends {
    Snapshot before, after;
    CrlState crl_before, crl_after;
};

class Transaction : public Certstore {
protected:
    // A fresh store holding "web" and "ca": the same bytes every time.
    // Damaged: the CA folder lost the name of "ca", for a rehash to mend.
    void prepare(bool damaged = false) {
        kept_.make(damaged ? "damaged" : "sound", [&] {
            certtest::wipe_store();
            Certstore::SetUp();
            install("web", web_);
            install("ca", ca_, true);
            for (const std::string &name :
                 damaged ? list_dir(kCaFolder) : std::vector<std::string>()) {
                ASSERT_EQ(unlink((kCaFolder + "/" + name).c_str()), 0);
            }
        });
    }
    KeptStores kept_;

    struct Change {
        const char *name;
        std::vector<std::string> command;
        bool damaged = false;  // on the store of prepare(true)
        // Its durable calls and syncs are more than these (a sanity bound).
        int calls = 10;
        std::size_t syncs = 6;
        // Commands that make the store the change starts from, after
        // prepare().
        std::vector<std::vector<std::string>> setup = {};
        // The power-loss model keeps the store's files, not the CA folder's
        // links: a change that removes a CA's names is beyond it.
        bool power_loss = true;
    };
    // The store that c starts from: made once, then put back as it was.
    void start(const Change &c) {
        std::string key = c.damaged ? "damaged" : "sound";
        for (const std::vector<std::string> &command : c.setup) {
            for (const std::string &word : command) {
                key += '\0' + word;
            }
            key += '\n';
        }
        if (const auto kept = made_.find(key); kept != made_.end()) {
            put_back_store(kept->second);
            return;
        }
        prepare(c.damaged);
        for (const std::vector<std::string> &command : c.setup) {
            const Result made = certstore(command);
            ASSERT_EQ(made.status, 0) << made;
        }
        made_[key] = keep_store();
    }
    std::map<std::string, StoreCopy> made_;
    // An install, a remove, a replace, a rehash, a CRL install, a CRL
    // remove, and a remove and a replace with a new key of a CA that take
    // its CRL along, each on the store that start() makes.
    std::vector<Change> changes() const {
        return {{"install", {"install", "new", new_}},
                {"remove", {"remove", "web"}},
                {"replace", {"replace", "web", renewed_}},
                {"rehash", {"rehash"}, true, 5, 4},
                {"crl install",
                 {"crl", "install", crl_},
                 false,
                 5,
                 4,
                 {{"install", "root", root_file_, "--ca"}}},
                {"crl remove",
                 {"crl", "remove", "root"},
                 false,
                 5,
                 4,
                 {{"install", "root", root_file_, "--ca"}, {"crl", "install", crl_}}},
                {"remove of a CA with a CRL", {"remove", "root"}, false, 10, 6, two_crls(), false},
                {"replace of a CA with a new key and a CRL", rekey_root(), false, 10, 6, two_crls(),
                 false}};
    }
    // The store before c and after it.
    Ends ends_of(const Change &c) {
        Ends ends;
        start(c);
        ends.before = without_library_temps(snapshot());
        ends.crl_before = crl_state();
        const Result run = certstore(c.command);
        EXPECT_EQ(run.status, 0) << run;
        ends.after = without_library_temps(snapshot());
        ends.crl_after = crl_state();
        return ends;
    }
    // root replaced by a CA of its subject with another key.
    std::vector<std::string> rekey_root() const { return {"replace", "root", rekeyed_root_}; }
    // root and other, each with a CRL in the CRL file.
    std::vector<std::vector<std::string>> two_crls() const {
        return {{"install", "root", root_file_, "--ca"},
                {"install", "other", other_file_, "--ca"},
                {"crl", "install", crl_},
                {"crl", "install", other_crl_}};
    }

    const std::string web_ = cert_file("web", with_serial(0x51, "web"));
    // new_ and renewed_ are issuers too, for the cases with --ca.
    const std::string ca_ = cert_file("ca", ca_recipe("ca", 0x52));
    const std::string new_ = cert_file("new", ca_recipe("new", 0x53));
    const std::string renewed_ = cert_file("renewed", ca_recipe("web", 0x54));
    // A CA that signs a CRL revoking nothing installed.
    const Made root_ = make_cert(ca_recipe("root", 0x60));
    const std::string root_file_ = write_pem("root", root_.pem);
    const std::string crl_ = write_pem("root-crl", make_crl(root_, {0x2003}, 1));
    // root's subject, another key.
    const std::string rekeyed_root_ = cert_file("rekeyed-root", ca_recipe("root", 0x62));
    // Another CA with a CRL of its own.
    const Made other_ = make_cert(ca_recipe("other root", 0x61));
    const std::string other_file_ = write_pem("other", other_.pem);
    const std::string other_crl_ = write_pem("other-crl", make_crl(other_, {0x2004}, 1));
};

// Every registered file holds the certificate of its id's record.
void expect_files_match_records() {
    for (const char *id : {"web", "ca", "new"}) {
        if (!registered(id).empty()) {
            EXPECT_EQ(read_file(kStore + "/" + registered(id)).value_or(""),
                      stored_record(id)["pem"])
                << id;
        }
    }
}

// The next command, a reader, settles the store to exactly one of ends.
void expect_settled_to_an_end(const Ends &ends) {
    const Result next = certstore({"list"});
    EXPECT_EQ(next.status, 0) << next;
    const Snapshot settled = without_library_temps(snapshot());
    EXPECT_TRUE(settled == ends.before || settled == ends.after) << settled;
    EXPECT_EQ(crl_state(), settled == ends.before ? ends.crl_before : ends.crl_after);
    expect_crl_recorded();
    EXPECT_FALSE(exists(kJournal));
    expect_files_match_records();
}

// ---- kills at every step ----------------------------------------------------------

// The hooked tool kills itself at its k-th step (after each durable change,
// and after each temporary file is written but not yet in place).  The
// next command, whichever, must leave the store exactly as before or
// exactly as after the interrupted one, with no journal or temporary file,
// also when its own settling is killed half way.
TEST_F(Transaction, AKillAtAnyStepIsSettledByTheNextCommand) {
    const std::vector<std::string> root = {"install", "root", root_file_, "--ca"};
    const std::vector<std::string> crl = {"crl", "install", crl_};
    const struct {
        const char *name;
        std::vector<std::string> command;
        int steps;
        bool damaged = false;  // on the store of prepare(true)
        // Commands that make the store the change starts from.
        std::vector<std::vector<std::string>> setup = {};
    } cases[] = {
        // journal (temporary, in place), file (temporary, in place),
        // properties, entry, journal removed
        {"install", {"install", "new", new_}, 7},
        // ... and the CA folder's new name, before the journal goes
        {"install --ca", {"install", "new", new_, "--ca"}, 8},
        // journal (temporary, in place), properties, entry, file, journal
        // removed
        {"remove", {"remove", "web"}, 6},
        // journal (temporary, in place), file (temporary, renamed over the
        // old one), properties, journal removed
        {"replace", {"replace", "web", renewed_}, 6},
        {"replace --ca", {"replace", "web", renewed_, "--ca"}, 7},
        // journal (temporary, in place), CA folder, journal removed
        {"rehash", {"rehash"}, 4, true},
        // journal (temporary, in place), CRL file (temporary, in place), its
        // record (temporary, in place), CA folder, journal removed
        {"crl install", crl, 8, false, {root}},
        // journal (temporary, in place), CRL file removed, its record
        // removed, CA folder, journal removed
        {"crl remove", {"crl", "remove", "root"}, 6, false, {root, crl}},
        // journal (temporary, in place), properties, entry, CRL file
        // removed, its record removed, CA folder, file, journal removed
        {"remove of a CA with the last CRL", {"remove", "root"}, 9, false, {root, crl}},
        // ... the CRL file and its record each (temporary, in place)
        {"remove of a CA beside another CRL", {"remove", "root"}, 11, false, two_crls()},
        // journal (temporary, in place), file (temporary, renamed over the
        // old one), properties, CRL file removed, its record removed, CA
        // folder, journal removed
        {"replace of a CA with a new key and the last CRL", rekey_root(), 9, false, {root, crl}},
        // ... the CRL file and its record each (temporary, in place)
        {"replace of a CA with a new key beside another CRL", rekey_root(), 11, false, two_crls()},
    };
    // The command that finds the interrupted one: a reader or a writer.
    const std::vector<std::vector<std::string>> next_commands = {{"list"}, {"remove", "ca"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto ready = [&] {
            prepare(c.damaged);
            for (const std::vector<std::string> &command : c.setup) {
                const Result made = certstore(command);
                ASSERT_EQ(made.status, 0) << made;
            }
        };
        ready();
        // Each round starts from this store, put back as it was made.
        const StoreCopy made = keep_store();
        const Snapshot before = snapshot();
        const CrlState crl_before = crl_state();
        const Result whole = run_tool(kCertstoreHooked, c.command);
        ASSERT_EQ(whole.status, 0) << whole;
        const Snapshot after = snapshot();
        const CrlState crl_after = crl_state();
        ASSERT_FALSE(after == before);

        int steps = 0;
        for (int k = 1; k <= 20 && steps == 0; ++k) {
            SCOPED_TRACE("killed at step " + std::to_string(k));
            put_back_store(made);
            const Result killed = run_tool(kCertstoreHooked, c.command,
                                           {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)});
            if (killed.status != kKilled) {
                EXPECT_EQ(killed.status, 0) << killed;
                EXPECT_EQ(snapshot(), after);
                steps = k - 1;
                break;
            }
            // Settled by a reader, which is itself killed in its settling
            // (at its first or second step, where it has that many), and
            // then by another: before or after, nothing left over.
            const Result interrupted =
                run_tool(kCertstoreHooked, next_commands[0],
                         {"CERTSTORE_TEST_KILL_AT=" + std::to_string(1 + k % 2)});
            EXPECT_TRUE(interrupted.status == 0 || interrupted.status == kKilled) << interrupted;
            const Result next = certstore(next_commands[0]);
            EXPECT_EQ(next.status, 0) << next;
            const Snapshot settled = snapshot();
            EXPECT_TRUE(settled == before || settled == after) << settled;
            EXPECT_EQ(crl_state(), settled == before ? crl_before : crl_after);
            expect_crl_recorded();
            EXPECT_FALSE(exists(kJournal));
            expect_files_match_records();
            if (!c.damaged) {
                // The CA folder too matches the store, either way.
                const Result check = certstore({"check"});
                EXPECT_EQ(check.status, 0) << check;
            }

            // Settled by a changing command, which then does its own work.
            put_back_store(made);
            ASSERT_EQ(run_tool(kCertstoreHooked, c.command,
                               {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)})
                          .status,
                      kKilled);
            const Result remove = certstore(next_commands[1]);
            EXPECT_EQ(remove.status, 0) << remove;
            EXPECT_EQ(registered("ca"), "");
            EXPECT_EQ(exists(kStore + "/new.pem"), registered("new") == "new.pem");
            EXPECT_EQ(exists(kStore + "/web.pem"), registered("web") == "web.pem");
            EXPECT_EQ(stored_record("new").empty(), registered("new").empty());
            EXPECT_EQ(stored_record("web").empty(), registered("web").empty());
            expect_crl_recorded();
            EXPECT_FALSE(exists(kJournal));
        }
        EXPECT_EQ(steps, c.steps);
    }
}

// Killed at each of its calls that make something durable or change a
// folder (fsync, rename, link, unlink), the library's inside its writes
// included, the command leaves a store that the next command settles to
// before or after.
TEST_F(Transaction, AKillInsideAnyWriteIsSettledToo) {
    for (const Change &c : changes()) {
        SCOPED_TRACE(c.name);
        const Ends ends = ends_of(c);
        int calls = 0;
        for (int n = 1; n <= 60 && calls == 0; ++n) {
            SCOPED_TRACE("killed at call " + std::to_string(n));
            start(c);
            const Result killed = run_tool(
                kCertstore, c.command, preloaded("CERTSTORE_KILL_AT_CALL=" + std::to_string(n)));
            if (killed.status != kKilled) {
                EXPECT_EQ(killed.status, 0) << killed;
                calls = n - 1;
                break;
            }
            expect_settled_to_an_end(ends);
        }
        EXPECT_GT(calls, c.calls);
    }
}

// A failing disk at each durable call of a remove of a CA that takes its
// CRL along, and of a replace of a CA with a new key that does (each fsync,
// rename and link in turn fails with EIO): the command fails, and the
// store, the CRL file and its record included, is then as before or as
// after it, the record naming the file.
TEST_F(Transaction, AFailingDiskWhileACaTakesItsCrlAlongLeavesBeforeOrAfter) {
    for (const Change &c :
         {Change{"remove of a CA with a CRL", {"remove", "root"}, false, 0, 0, two_crls()},
          Change{"replace of a CA with a new key", rekey_root(), false, 0, 0, two_crls()}}) {
        SCOPED_TRACE(c.name);
        const Ends ends = ends_of(c);
        int failed = 0;
        for (int n = 1; n <= 60; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " fails");
            start(c);
            const Result run = run_tool(kCertstore, c.command,
                                        preloaded("CERTSTORE_FAIL_AT_CALL=" + std::to_string(n)));
            if (run.status == 0) {
                break;
            }
            ++failed;
            EXPECT_EQ(run.status, 1) << run;
            EXPECT_EQ(run.out, "");
            expect_settled_to_an_end(ends);
        }
        EXPECT_GT(failed, 10);
    }
}

// The tool's temporary names: ".certstore-tmp-", 16 characters of
// [A-Za-z0-9], ".part".
bool is_tool_temp_name(const std::string &name) {
    static const std::regex form("\\.certstore-tmp-[A-Za-z0-9]{16}\\.part");
    return std::regex_match(name, form);
}

std::vector<std::string> tool_temps_in(const std::string &folder) {
    std::vector<std::string> found;
    for (const std::string &name : list_dir(folder)) {
        if (is_tool_temp_name(name)) {
            found.push_back(folder + "/" + name);
        }
    }
    return found;
}

// Only a regular file of the running user's with one of the tool's
// temporary names is a leftover (of the earlier six-character form, only
// with the mode 0600 the tool gave it); every other file of a like name, a
// user's ".certstore-backup" among them, is a look-alike that check reports
// and no command removes.
TEST_F(Transaction, LeftoverTemporaryFilesAreSweptAndLookAlikesKept) {
    constexpr uid_t kNobody = 65534;
    const std::string tmp = "/.certstore-tmp-";
    const std::string random = "Ab12Cd34Ef56Gh78";
    enum Kind { kFile, kFifo, kSocket, kDevice, kLink, kFolder };
    const struct {
        std::string path;
        Kind kind;
        mode_t mode;
        uid_t owner;
        bool leftover;
    } cases[] = {
        // The tool's: a temporary file takes the mode of its target.
        {kStore + tmp + random + ".part", kFile, 0644, 0, true},
        {kMgmt + tmp + "0000000000000000.part", kFile, 0600, 0, true},
        {kCrlDir + tmp + "zzzzzzzzzzzzzzzz.part", kFile, 0644, 0, true},
        {kConf + "/.certstore-000000", kFile, 0600, 0, true},
        // A user's: the six letters of the earlier form, other modes.
        {kStore + "/.certstore-backup", kFile, 0644, 0, false},
        {kCrlDir + "/.certstore-backup", kFile, 0640, 0, false},
        {kMgmt + "/.certstore-Ab12Cd", kFile, 0400, 0, false},
        // Another user's, or no regular file.
        {kConf + "/.certstore-Zz9988", kFile, 0600, kNobody, false},
        {kConf + tmp + random + ".part", kFile, 0644, kNobody, false},
        {kStore + tmp + "fifo000000000000.part", kFifo, 0600, 0, false},
        {kStore + "/.certstore-fifo00", kFifo, 0600, 0, false},
        {kMgmt + tmp + "socket0000000000.part", kSocket, 0600, 0, false},
        {kConf + tmp + "device0000000000.part", kDevice, 0600, 0, false},
        {kConf + "/.certstore-dev000", kDevice, 0600, 0, false},
        {kStore + tmp + "link000000000000.part", kLink, 0, 0, false},
        {kStore + tmp + "folder0000000000.part", kFolder, 0700, 0, false},
        // Near misses of the form.
        {kStore + tmp + "Ab12Cd34Ef56Gh7.part", kFile, 0600, 0, false},
        {kStore + tmp + random + ".tmp", kFile, 0600, 0, false},
        {kStore + tmp + "Ab12Cd34Ef56Gh_8.part", kFile, 0600, 0, false},
        {kStore + tmp + random + ".part~", kFile, 0600, 0, false},
    };
    std::vector<int> sockets;
    for (const auto &c : cases) {
        switch (c.kind) {
        case kFile:
            write_file(c.path, "partial", c.mode);
            ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0) << c.path;
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(c.path.c_str(), c.mode), 0) << c.path;
            break;
        case kSocket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockets.push_back(fd);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            ASSERT_LT(c.path.size(), sizeof address.sun_path);
            c.path.copy(address.sun_path, c.path.size());
            ASSERT_EQ(bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address),
                      0)
                << c.path;
            break;
        }
        case kDevice:
            // The numbers of /dev/null.
            ASSERT_EQ(mknod(c.path.c_str(), S_IFCHR | c.mode, makedev(1, 3)), 0) << c.path;
            break;
        case kLink:
            ASSERT_EQ(symlink("web.pem", c.path.c_str()), 0) << c.path;
            break;
        case kFolder:
            ASSERT_EQ(mkdir(c.path.c_str(), c.mode), 0) << c.path;
            break;
        }
    }
    const Result check = certstore({"check"});
    EXPECT_EQ(check.status, 3) << check;
    for (const auto &c : cases) {
        EXPECT_THAT(check.out, HasSubstr((c.leftover ? "leftover-file" : "temporary-look-alike") +
                                         std::string(": (no id), file '") + c.path + "'"))
            << c.path;
    }
    const Result run = certstore({"engine", "nosuch"});
    EXPECT_EQ(run.status, 4) << run;
    for (const auto &c : cases) {
        EXPECT_EQ(exists(c.path), !c.leftover) << c.path;
    }
    EXPECT_EQ(read_file(kStore + "/.certstore-backup"), "partial");
    for (const int fd : sockets) {
        close(fd);
    }

    // What a command killed half way leaves is of the tool's form, and the
    // next command sweeps it; the user's file stays.  Steps of an install:
    // 1 its journal's temporary file written, 3 the certificate's.
    for (const auto &[step, folder, mode] :
         {std::tuple<int, std::string, mode_t>{1, kMgmt, 0600}, {3, kStore, 0644}}) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const std::vector<std::string> planted = tool_temps_in(folder);
        const Result killed = run_tool(kCertstoreHooked, {"install", "new", new_},
                                       {"CERTSTORE_TEST_KILL_AT=" + std::to_string(step)});
        ASSERT_EQ(killed.status, kKilled) << killed;
        std::vector<std::string> left;
        for (const std::string &path : tool_temps_in(folder)) {
            if (std::find(planted.begin(), planted.end(), path) == planted.end()) {
                left.push_back(path);
            }
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(mode_of(left[0]), mode) << left[0];
        const Result list = certstore({"list"});
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_FALSE(exists(left[0])) << left[0];
        EXPECT_EQ(read_file(kStore + "/.certstore-backup"), "partial");
    }
}

// The library's temporary names for the registry and the properties file,
// left by a write killed half way, are leftovers like the tool's own: the
// next command removes them, check reports them and --repair removes them;
// while a writer of the library holds its lock on the file they are its
// own and stay.
TEST_F(Transaction, TheLibrarysTemporaryNamesLeftByAKillAreSweptUnlessInUse) {
    prepare();
    const Snapshot before = snapshot();
    ASSERT_EQ(certstore({"install", "new", new_}).status, 0);
    const Snapshot after = snapshot();
    int killed_inside = 0;
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        prepare();
        const Result killed = run_tool(kCertstore, {"install", "new", new_},
                                       preloaded("CERTSTORE_KILL_AT_CALL=" + std::to_string(n)));
        if (killed.status != kKilled) {
            break;
        }
        killed_inside += snapshot() == without_library_temps(snapshot()) ? 0 : 1;
        const Result next = certstore({"list"});
        EXPECT_EQ(next.status, 0) << next;
        const Snapshot settled = snapshot();
        EXPECT_TRUE(settled == before || settled == after) << settled;
    }
    EXPECT_GT(killed_inside, 0) << "no kill fell inside a write of the library";

    const std::string temps[] = {kStore + "/.certificates.conf.tmp",
                                 kStore + "/.certificates.conf.old",
                                 kConf + "/.properties.conf.tmp", kConf + "/.properties.conf.old"};
    for (const bool in_use : {true, false}) {
        SCOPED_TRACE(in_use ? "a writer holds the lock" : "no writer");
        prepare();
        for (const std::string &path : temps) {
            write_file(path, "partial");
        }
        // A writer of the library at work holds flock() on ".NAME.lock".
        std::vector<int> held;
        for (const std::string &lock_file :
             {kStore + "/.certificates.conf.lock", kConf + "/.properties.conf.lock"}) {
            if (in_use) {
                const int fd = open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
                held.push_back(fd);
            }
        }
        const Result check = certstore({"check"});
        EXPECT_EQ(check.status, in_use ? 0 : 3) << check;
        const Result repair = certstore({"check", "--repair"});
        EXPECT_EQ(repair.status, 0) << repair;
        for (const std::string &path : temps) {
            EXPECT_EQ(exists(path), in_use) << path;
            EXPECT_EQ(check.out.find("leftover-file: (no id), file '" + path + "'") !=
                          std::string::npos,
                      !in_use)
                << check;
        }
        for (const int fd : held) {
            close(fd);
        }
    }
}

TEST_F(Transaction, AJournalThatCannotBeUnderstoodStopsChangesOnly) {
    install("web", cert_file("web", with_serial(0x51, "web")));
    write_file(kJournal, "certstore-journal 1\ncommand=format\n");
    const Snapshot before = snapshot();
    const Result install_run =
        certstore({"install", "new", cert_file("new", with_serial(0x53, "new"))});
    EXPECT_EQ(install_run.status, 1) << install_run;
    EXPECT_THAT(install_run.err,
                HasSubstr("certstore: install 'new': the journal " + kJournal +
                          " cannot be understood; check the store and remove it\n"));
    EXPECT_EQ(snapshot(), before);
    // A reader warns and still reads.
    const Result list = certstore({"list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(list.err, HasSubstr("warning: the journal"));
    EXPECT_THAT(list.out, HasSubstr("web"));
}

// ---- races ----------------------------------------------------------------------------

// Two changing commands on one id, started together, round after round:
// each ends in a whole store and its status says what happened.
TEST_F(Transaction, TwoChangingCommandsOnOneIdNeverTearTheStore) {
    const std::string a = cert_file("a", with_serial(0x61, "a"));
    const std::string b = cert_file("b", with_serial(0x62, "b"));
    const auto whole = [](const std::string &id) {
        const bool entry = !registered(id).empty();
        EXPECT_EQ(!stored_record(id).empty(), entry) << id;
        EXPECT_EQ(exists(kStore + "/" + id + ".pem"), entry) << id;
        EXPECT_FALSE(exists(kJournal));
        return entry;
    };
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Two installs of different certificates under one id: one wins.
        certtest::wipe_store();
        Certstore::SetUp();
        Child first = start_tool(kCertstore, {"install", "x", a});
        Child second = start_tool(kCertstore, {"install", "x", b});
        const Result ra = finish(first);
        const Result rb = finish(second);
        EXPECT_EQ((ra.status == 0) + (rb.status == 0), 1) << ra << rb;
        ASSERT_TRUE(whole("x"));
        EXPECT_EQ(stored_record("x").at("serial_no"), ra.status == 0 ? "61" : "62");

        // A remove and an install of another certificate under the same id.
        Child remove = start_tool(kCertstore, {"remove", "x"});
        Child install = start_tool(kCertstore, {"install", "x", ra.status == 0 ? b : a});
        const Result rr = finish(remove);
        const Result ri = finish(install);
        EXPECT_EQ(rr.status, 0) << rr;
        EXPECT_EQ(whole("x"), ri.status == 0) << ri;
        EXPECT_EQ(certstore({"check"}).status, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(180));
}

// ---- durability -------------------------------------------------------------------

struct SyncOp {
    std::string op;
    std::string path;
    std::string to;
};

std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Replays the log of a command's durable calls: every name it created,
// replaced or removed must be made durable by a later sync of its folder
// before the command ends, every file put in place must have been synced
// before, and the journal must be durable before anything else changes.
void expect_durable(const std::vector<SyncOp> &ops) {
    std::size_t journal_durable = ops.size();
    std::size_t first_change = ops.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const SyncOp &o = ops[i];
        if (o.op == "fsync") {
            continue;
        }
        const std::string target = o.op == "unlink" ? o.path : o.to;
        // The library's own temporary name (".NAME.tmp") is cleared by its
        // next write of that file, and its lock file (".NAME.lock") by the
        // next writer; neither needs a sync.
        const auto ends_with = [&target](const std::string &suffix) {
            return target.size() > suffix.size() &&
                   target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (o.op == "unlink" && (ends_with(".tmp") || ends_with(".lock"))) {
            continue;
        }
        bool synced_after = false;
        for (std::size_t j = i + 1; j < ops.size() && !synced_after; ++j) {
            synced_after = ops[j].op == "fsync" && ops[j].path == folder_of(target);
        }
        EXPECT_TRUE(synced_after) << o.op << " " << target << ": its folder is not synced after";
        if (o.op == "rename" || o.op == "link") {
            bool synced_before = false;
            for (std::size_t j = 0; j < i && !synced_before; ++j) {
                synced_before = ops[j].op == "fsync" && ops[j].path == o.path;
            }
            EXPECT_TRUE(synced_before) << o.path << " is put in place unsynced";
        }
        if (target == kJournal && o.op != "unlink") {
            for (std::size_t j = i + 1; j < ops.size(); ++j) {
                if (ops[j].op == "fsync" && ops[j].path == kMgmt) {
                    journal_durable = j;
                    break;
                }
            }
        } else if (folder_of(target) != kMgmt && first_change == ops.size()) {
            first_change = i;
        }
    }
    EXPECT_LT(journal_durable, first_change) << "a change comes before the journal is durable";
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[ops.size() - 2].op + " " + ops[ops.size() - 2].path, "unlink " + kJournal);
    EXPECT_EQ(ops.back().op + " " + ops.back().path, "fsync " + kMgmt);
}

TEST_F(Transaction, EveryChangeIsDurableBeforeItReturns) {
    const std::string log = kInputs + "/sync.log";
    const struct {
        const char *name;
        std::vector<std::string> command;
        std::string expected;  // one line the log must hold
    } cases[] = {
        {"install",
         {"install", "new", cert_file("new", with_serial(0x53, "new"))},
         "link " + kStore + "/.certstore-"},
        // The file keeps its name and is never missing: renamed over.
        {"replace",
         {"replace", "new", cert_file("renewed", with_serial(0x55, "new"))},
         "rename " + kStore + "/.certstore-"},
        {"remove", {"remove", "new"}, "unlink " + kStore + "/new.pem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        const Result run = run_tool(kCertstore, c.command, preloaded("CERTSTORE_SYNC_LOG=" + log));
        ASSERT_EQ(run.status, 0) << run;
        std::vector<SyncOp> ops;
        std::istringstream lines_in(read_file(log).value_or(""));
        std::string line;
        bool seen = false;
        while (std::getline(lines_in, line)) {
            std::istringstream fields(line);
            SyncOp op;
            fields >> op.op >> op.path >> op.to;
            ops.push_back(op);
            seen = seen || line.compare(0, c.expected.size(), c.expected) == 0;
        }
        EXPECT_TRUE(seen) << c.expected << "\n" << read_file(log).value_or("");
        expect_durable(ops);
    }
}

// ---- power loss -----------------------------------------------------------------------

// What a power loss keeps: a file's contents as of its last sync, a
// folder's entries as of its last sync; every other write and folder change
// is lost.  Modelled for the three folders that the tool and the library
// write.
struct DurableState {
    std::map<std::string, std::map<std::string, ino_t>> folders;  // name -> inode
    std::map<ino_t, std::string> contents;
};

const std::vector<std::string> kModelled = {kStore, kConf, kMgmt};

DurableState current_state() {
    DurableState state;
    for (const std::string &folder : kModelled) {
        for (const std::string &name : list_dir(folder)) {
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                state.folders[folder][name] = st.st_ino;
                state.contents[st.st_ino] = read_file(folder + "/" + name).value_or("");
            }
        }
    }
    return state;
}

// The syncs recorded by the preloaded module, applied one by one.
std::vector<DurableState> durable_states(const DurableState &initial, const std::string &records) {
    std::vector<DurableState> out = {initial};
    std::istringstream events(read_file(records + "/events").value_or(""));
    std::string kind;
    while (events >> kind) {
        DurableState next = out.back();
        if (kind == "file") {
            ino_t ino = 0;
            std::string number;
            events >> ino >> number;
            next.contents[ino] = read_file(records + "/" + number).value_or("");
        } else {
            std::string folder;
            events >> folder;
            std::map<std::string, ino_t> entries;
            std::string word;
            while (events >> word && word == "entry") {
                ino_t ino = 0;
                std::string name;
                events >> ino >> name;
                entries[name] = ino;
            }
            if (next.folders.count(folder) != 0) {
                next.folders[folder] = entries;
            }
        }
        out.push_back(next);
    }
    return out;
}

// Puts the store's modelled folders into state; a file whose contents were
// never synced comes back empty.
void materialize(const DurableState &state) {
    for (const std::string &folder : kModelled) {
        for (const std::string &name : list_dir(folder)) {
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                unlink((folder + "/" + name).c_str());
            }
        }
        for (const auto &[name, ino] : state.folders.at(folder)) {
            const auto found = state.contents.find(ino);
            write_file(folder + "/" + name, found != state.contents.end() ? found->second : "");
        }
    }
}

// A power loss after each sync of a command (and before the first): the
// next command leaves the store as before or as after, and the state after
// the last sync is the command's whole change.
TEST_F(Transaction, APowerLossAtAnyMomentIsSettledToBeforeOrAfter) {
    const std::string records = kInputs + "/syncs";
    for (const Change &c : changes()) {
        if (!c.power_loss) {
            continue;
        }
        SCOPED_TRACE(c.name);
        start(c);
        const Snapshot before = without_library_temps(snapshot());
        const DurableState initial = current_state();
        for (const std::string &name : list_dir(records)) {
            unlink((records + "/" + name).c_str());
        }
        write_file(records + "/events", "");
        const Result run =
            run_tool(kCertstore, c.command, preloaded("CERTSTORE_SYNC_STATES=" + records));
        ASSERT_EQ(run.status, 0) << run;
        const Snapshot after = without_library_temps(snapshot());
        const std::vector<DurableState> states = durable_states(initial, records);
        ASSERT_GT(states.size(), c.syncs);
        for (std::size_t j = 0; j < states.size(); ++j) {
            SCOPED_TRACE("power lost after sync " + std::to_string(j));
            materialize(states[j]);
            if (j + 1 == states.size()) {
                EXPECT_EQ(without_library_temps(snapshot()), after)
                    << "the change is not durable when the command returns";
            }
            const Result next = certstore({"list"});
            EXPECT_EQ(next.status, 0) << next;
            const Snapshot settled = without_library_temps(snapshot());
            EXPECT_TRUE(settled == before || settled == after) << settled;
            expect_files_match_records();
        }
    }
}

// ---- the store lock -----------------------------------------------------------------

TEST_F(Transaction, AHeldStoreLockIsWaitedForBoundedlyAndNamed) {
    install("web", cert_file("web", with_serial(0x51, "web")));
    const std::string pid = std::to_string(getpid());
    const std::string theirs = cert_file("new", with_serial(0x53, "new"));
    const std::string by_us = "held by process " + pid;
    const std::string by_reader = "held by another certstore";
    const struct {
        const char *name;
        int holder;
        std::vector<std::string> command;
        bool blocked;
        std::string held_by;
    } cases[] = {
        {"reader behind a writer", LOCK_EX, {"list"}, true, by_us},
        {"writer behind a writer", LOCK_EX, {"install", "new", theirs}, true, by_us},
        {"writer behind a reader", LOCK_SH, {"remove", "web"}, true, by_reader},
        {"reader beside a reader", LOCK_SH, {"show", "web"}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool blocked = c.blocked;
        const std::string &held_by = c.held_by;
        HeldLock lock(c.holder);
        const Snapshot before = snapshot();
        const auto started = std::chrono::steady_clock::now();
        const Result run =
            run_tool(kCertstoreHooked, c.command, {"CERTSTORE_TEST_LOCK_WAIT_MS=2000"});
        const auto waited = std::chrono::steady_clock::now() - started;
        if (!blocked) {
            EXPECT_EQ(run.status, 0) << run;
            EXPECT_THAT(run.err, Not(HasSubstr("waiting"))) << run;
            continue;
        }
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr("certstore: waiting for the store lock " + kLock + ", " +
                                       held_by + "\n"));
        EXPECT_THAT(run.err, HasSubstr("the store lock " + kLock + " is " + held_by +
                                       "; gave up after 2 s\n"));
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_EQ(snapshot(), before);
    }

    // A lock released during the wait is taken, and the command goes on.
    HeldLock lock(LOCK_EX);
    Child install = start_tool(kCertstore, {"install", "new", theirs});
    EXPECT_TRUE(wait_for_err(install, "waiting for the store lock"));
    lock.release();
    const Result run = finish(install);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.err, HasSubstr("waiting for the store lock"));
    EXPECT_EQ(registered("new"), "new.pem");
}

// Another program holds the library's service lock for longer than the
// library waits: the remove says so at once, then fails having changed
// nothing.  (This waits out the library's ~32 s.)
// Readers whose shared locks keep overlapping (monitoring scripts polling
// list) must not starve a changer until its wait gives up: once a changer
// waits, new readers wait for it.
TEST_F(Transaction, OverlappingReadersDoNotStarveAChanger) {
    install("web", web_);
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::atomic<int> failed_reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            while (reading) {
                failed_reads += certstore({"list"}).status == 0 ? 0 : 1;
                ++reads;
            }
        });
    }
    while (reads < 12) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto &command : std::vector<std::vector<std::string>>{
             {"install", "new", new_}, {"remove", "new"}, {"install", "new", new_}}) {
        const auto started = std::chrono::steady_clock::now();
        const Result run = certstore(command);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_LT(waited, std::chrono::seconds(10)) << command[0];
    }
    reading = false;
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failed_reads, 0);
}

TEST_F(Transaction, RemoveWhileAnotherProgramHoldsTheServiceLockChangesNothing) {
    install("web", cert_file("web", with_serial(0x51, "web")));
    const Snapshot before = snapshot();
    int fd = -1;
    ASSERT_EQ(cert_util_lock(&fd, kProperties.c_str()), 0);
    const Result run = certstore({"remove", "web"});
    cert_util_unlock(fd);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("certstore: waiting for the service lock on " + kProperties +
                                   ", held by another program"));
    EXPECT_THAT(run.err, HasSubstr("certstore: remove 'web': "));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(certstore({"remove", "web"}).status, 0);
}

// ---- what a failed remove leaves ------------------------------------------------------

// A remove that cannot do every step reports it and leaves the three parts
// of the certificate in place (an entry it took away is put back).
// Reading the store while another program keeps the service lock gives up
// after one wait of the library, as announced, not after one more wait for
// each read that follows the first.  The readers wait side by side.
TEST_F(Transaction, AHeldServiceLockCostsEachCommandOneWaitOnly) {
    install("web", cert_file("web", with_serial(0x51, "web")));
    const Snapshot before = snapshot();
    int fd = -1;
    ASSERT_EQ(cert_util_lock(&fd, kProperties.c_str()), 0);
    // Readers, so that none waits for another's store lock (install reads
    // the store the same way before it changes anything).
    const std::vector<std::vector<std::string>> commands = {{"check"}, {"list"}, {"show", "web"}};
    const auto started = std::chrono::steady_clock::now();
    std::vector<Child> children;
    for (const auto &command : commands) {
        children.push_back(start_tool(kCertstore, command));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Result run = finish(children[i]);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        SCOPED_TRACE(commands[i][0]);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr("(the library gives up after about 32 s)"));
        EXPECT_LT(seconds, 48) << run;
    }
    cert_util_unlock(fd);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Transaction, AFailedRemoveChangesNothing) {
    const struct {
        const char *name;
        std::function<void()> prepare;
        std::string message;
    } cases[] = {
        {"the registry cannot be read", [] { write_file(kRegistry, "not a key file\n"); },
         "certstore: remove 'web': Failed to open file '" + kRegistry + "'"},
        {"the properties cannot be saved",
         // The library's synced write cannot put its temporary file there.
         [] { write_file(kConf + "/.properties.conf.tmp/blocker", ""); },
         "certstore: remove 'web': Failed to save '" + kProperties + "'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        certtest::wipe_store();
        Certstore::SetUp();
        install("web", web_);
        const std::string registry = read_file(kRegistry).value();
        c.prepare();
        const std::string broken = read_file(kRegistry).value();
        const Result run = certstore({"remove", "web"});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "");
        if (broken != registry) {
            // Untouched; mended here only to look at the rest through it.
            EXPECT_EQ(read_file(kRegistry), broken);
            write_file(kRegistry, registry);
        }
        EXPECT_EQ(registered("web"), "web.pem");
        EXPECT_EQ(stored_record("web").size(), 25u);
        EXPECT_TRUE(exists(kStore + "/web.pem"));
        EXPECT_FALSE(exists(kJournal));
    }
}

// ---- identity and file names ---------------------------------------------------------

// A directory where the certificate's file should be cannot be unlinked:
// remove keeps it with a warning, like a file that is not the id's, takes
// away the rest, and leaves no journal that no command could ever settle
// (which would stop every later change).
TEST_F(Transaction, RemoveOfAnIdWhoseFileIsADirectoryEndsTheTransaction) {
    install("web", web_);
    ASSERT_EQ(unlink((kStore + "/web.pem").c_str()), 0);
    ASSERT_EQ(mkdir((kStore + "/web.pem").c_str(), 0755), 0);
    write_file(kStore + "/web.pem/kept", "someone's");
    const Result run = certstore({"remove", "web"});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_THAT(run.err, HasSubstr("certstore: warning: remove 'web': kept '" + kStore +
                                   "/web.pem': it is a directory\n"));
    EXPECT_THAT(run.out, HasSubstr("removed 'web': registry entry, properties"));
    EXPECT_FALSE(exists(kJournal));
    EXPECT_EQ(registered("web"), "");
    EXPECT_TRUE(stored_record("web").empty());
    EXPECT_TRUE(exists(kStore + "/web.pem/kept"));
    const Result next = certstore({"install", "new", new_});
    EXPECT_EQ(next.status, 0) << next;
}

TEST_F(Transaction, IdentityIsSerialAndIssuer) {
    const auto issued = [](const char *name, const char *issuer) {
        CertRecipe recipe = with_serial(0x77, name);
        recipe.issuer_cn = issuer;
        return cert_file(name, recipe);
    };
    const struct {
        std::vector<std::string> command;
        int status;
        const char *err;
    } steps[] = {
        {{"install", "web", issued("one", "CA one")}, 0, ""},
        {{"install", "web2", issued("two", "CA two")}, 0, ""},
        {{"install", "web3", issued("one-again", "CA one")},
         8,
         "certstore: install 'web3': This certificate is already installed as 'web'\n"},
        {{"remove", "web"}, 0, ""},
        {{"install", "web", issued("three", "CA three")}, 0, ""},
        {{"install", "web", issued("four", "CA four")},
         1,
         "certstore: certificate id 'web' is in use already; remove it first\n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command[0] + " " + step.command[1]);
        const Result run = certstore(step.command);
        EXPECT_EQ(run.status, step.status) << run;
        EXPECT_EQ(run.err, step.err);
    }
    EXPECT_EQ(stored_record("web").at("i_CN"), "CA three");
    EXPECT_EQ(stored_record("web2").at("i_CN"), "CA two");
}

TEST_F(Transaction, LongIdsAreCutAtTheirBoundaryIntoAHashedName) {
    const auto cut = [](const std::string &id, std::size_t keep) {
        return id.substr(0, keep) + "~" + sha256_hex(id) + ".pem";
    };
    const std::string a160(160, 'a');
    const std::string a161(161, 'a');
    const std::string escaped_edge = std::string(157, 'b') + " ";  // 160 encoded
    const std::string escaped_over = std::string(158, 'c') + " ";  // 161 encoded
    const std::string escape_at_cut = std::string(95, 'd') + std::string(30, ' ');
    const struct {
        const char *name;
        std::string id;
        std::string file;
    } cases[] = {
        {"160 bytes stay whole", a160, a160 + ".pem"},
        {"161 bytes are cut to 96 and the hash", a161, cut(a161, 96)},
        {"an escape counts three", escaped_edge, std::string(157, 'b') + "%20.pem"},
        {"one more is cut", escaped_over, cut(escaped_over, 96)},
        {"no escape is cut in two", escape_at_cut, cut(escape_at_cut, 95)},
    };
    long serial = 0x100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install(c.id, cert_file("long" + std::to_string(serial), with_serial(serial, "x")));
        ++serial;
        EXPECT_EQ(registered(c.id), c.file);
        EXPECT_TRUE(exists(kStore + "/" + c.file));
    }
}

// ---- init and a store that is not there ---------------------------------------------

TEST(CertstoreTransactionInit, CreatesItsModesWhateverTheUmask) {
    const std::vector<std::string> folders = {"/etc/certs", kMgmt,         kStore,
                                              kConf,        kMgmt + "/ca", kMgmt + "/crl"};
    const std::vector<std::string> files = {kRegistry, kProperties};
    for (const mode_t mask : {mode_t{0077}, mode_t{0000}, mode_t{0027}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        certtest::wipe_store();
        const mode_t old = umask(mask);
        const Result run = certstore({"init"});
        umask(old);
        ASSERT_EQ(run.status, 0) << run;
        for (const std::string &folder : folders) {
            EXPECT_EQ(mode_of(folder), 0755u) << folder;
        }
        for (const std::string &file : files) {
            EXPECT_EQ(mode_of(file), 0644u) << file;
        }
        // The store lock is for the store's writers alone.
        EXPECT_EQ(mode_of(kLock), 0600u);
    }
    // An existing store is left alone: modes and contents.
    ASSERT_EQ(chmod(kRegistry.c_str(), 0600), 0);
    write_file(kProperties, "# kept\n", 0640);
    const Result again = certstore({"init"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(mode_of(kRegistry), 0600u);
    EXPECT_EQ(mode_of(kProperties), 0640u);
    EXPECT_EQ(read_file(kProperties), "# kept\n");
    certtest::wipe_store();
}

TEST(CertstoreTransactionInit, ReadersAndWritersReportAStoreThatIsNotThere) {
    certtest::wipe_store();
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"list"}, {"check"}, {"engine", "x"}, {"remove", "x"}}) {
        SCOPED_TRACE(command[0]);
        const Result run = certstore(command);
        EXPECT_NE(run.status, 0) << run;
        EXPECT_THAT(run.err, AllOf(HasSubstr("certstore: "),
                                   HasSubstr("/etc/certs/mgmt/store/certificates.conf")));
        EXPECT_FALSE(exists("/etc/certs")) << "a reader created the store";
    }
}

}  // namespace
