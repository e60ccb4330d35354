// SPDX-License-Identifier: MIT
// certstore --root DIR: the store of a system image, resolved below DIR as
// if DIR were "/".  Links planted in the image never lead outside it, the
// files are written as the library writes the device's, init takes the
// owner and group from the image's own account files, and a program linked
// to the library reads the image's store once DIR/etc is its /etc.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include "cert_util.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace certtest;

constexpr uid_t kOther = 65534;
const std::string kImage = kInputs + "/image";
const std::string kOutside = kInputs + "/outside";

// What lies outside the image: the device's store and a folder beside the
// image.
std::map<std::string, std::string> outside_the_image() {
    std::map<std::string, std::string> out;
    describe(kCertRoot, &out);
    describe(kOutside, &out);
    return out;
}

std::vector<std::string> with_root(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--root", kImage};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

Result in_image(const std::vector<std::string> &args) { return certstore(with_root(args)); }

// The value of key in the group of id of a key file (ids here encode to
// themselves).
std::string key_file_value(const std::string &path, const std::string &id, const char *key) {
    std::unique_ptr<GKeyFile, FnDeleter<g_key_file_free>> file(g_key_file_new());
    EXPECT_TRUE(g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
        << path;
    std::unique_ptr<char, FnDeleter<g_free>> value(
        g_key_file_get_string(file.get(), id.c_str(), key, nullptr));
    return value ? value.get() : "";
}

class RootImage : public Certstore {
protected:
    void SetUp() override {
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        ASSERT_EQ(g_mkdir_with_parents(kImage.c_str(), 0755), 0);
        write_file(kOutside + "/keep.txt", "outside the image\n");
        ca_ = make_cert(ca_recipe("Image CA"));
        ca_file_ = write_pem("ca", ca_.pem);
        leaf_file_ = write_pem("leaf", make_cert(leaf_recipe(0x3003, "leaf.example"), &ca_).pem);
    }

    void provision() {
        for (const std::vector<std::string> &args : {std::vector<std::string>{"init"},
                                                     {"install", "ca", ca_file_, "--ca"},
                                                     {"install", "leaf", leaf_file_}}) {
            const Result run = in_image(args);
            ASSERT_EQ(run.status, 0) << run;
        }
    }

    Made ca_;
    std::string ca_file_;
    std::string leaf_file_;
};

TEST_F(RootImage, ARootThatIsMissingOrNoFolderIsRefused) {
    write_file(kInputs + "/a-file", "not a folder\n");
    const struct {
        std::string root;
        std::string message;
    } cases[] = {
        {kInputs + "/missing",
         "certstore: cannot open the root " + kInputs + "/missing: No such file or directory"},
        {kInputs + "/a-file", "certstore: the root '" + kInputs + "/a-file' is not a folder"},
        {kInputs + "/a-file/below",
         "certstore: the root '" + kInputs + "/a-file/below' is not a folder"},
    };
    const auto before = outside_the_image();
    for (const auto &c : cases) {
        for (const char *command : {"init", "list"}) {
            const Result run = certstore({"--root", c.root, command});
            EXPECT_EQ(run.status, 1) << c.root << " " << run;
            EXPECT_EQ(lines(run.err), std::vector<std::string>{c.message}) << run;
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_FALSE(exists(kInputs + "/missing"));
    EXPECT_EQ(outside_the_image(), before);
    const Result bare = certstore({"--root"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_THAT(bare.err, HasSubstr("option '--root' needs a value"));
}

TEST_F(RootImage, RootSlashIsTheDevicesStore) {
    ASSERT_EQ(symlink("/", (kInputs + "/slash").c_str()), 0);
    const Result installed = certstore({"--root", "/", "install", "ca", ca_file_, "--ca"});
    ASSERT_EQ(installed.status, 0) << installed;
    EXPECT_EQ(registered("ca"), "ca.pem");
    EXPECT_EQ(installed.out, "installed 'ca' (ca, CN=Image CA) as " + kStore + "/ca.pem\n");
    const Result plain = certstore({"list", "--json"});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--root", "/", "list", "--json"},
          {"--root=/", "list", "--json"},
          {"--root", "//", "list", "--json"},
          {"--root", kInputs + "/slash", "list", "--json"}}) {
        const Result rooted = certstore(args);
        EXPECT_EQ(rooted.status, 0) << rooted;
        EXPECT_EQ(rooted.out, plain.out);
    }
    EXPECT_FALSE(exists(kImage + "/etc"));
}

// The tool below a root writes its files through the store core; the
// library's exported calls, given the same changes, write the same bytes.
TEST_F(RootImage, TheCoreWritesTheBytesThatTheLibraryWrites) {
    ASSERT_NO_FATAL_FAILURE(provision());
    const std::string registry = kImage + kRegistry;
    const std::string properties = kImage + kProperties;
    // The same records through the exported calls, in the same order, on
    // the device's store (made by the fixture's init).
    for (const std::string id : {"ca", "leaf"}) {
        std::map<std::string, std::string> v;
        for (const char *key : kKeys) {
            v[key] = key_file_value(properties, id, key);
        }
        ASSERT_EQ(cert_util_add_cert_to_cnf(id.c_str(), (id + ".pem").c_str()), 0);
#define VALUE_OF(key) , v[#key].c_str()
        ASSERT_EQ(cert_util_set_properties(id.c_str() CERT_UTIL_PROPERTY_KEYS(VALUE_OF)), 0);
#undef VALUE_OF
    }
    EXPECT_EQ(read_file(registry), read_file(kRegistry));
    EXPECT_EQ(read_file(properties), read_file(kProperties));

    // And a removal.
    const Result removed = in_image({"remove", "leaf"});
    ASSERT_EQ(removed.status, 0) << removed;
    ASSERT_EQ(cert_util_remove_cert_from_cnf("leaf"), 0);
    ASSERT_EQ(cert_util_remove_cert_from_properties("leaf"), 0);
    EXPECT_EQ(read_file(registry), read_file(kRegistry));
    EXPECT_EQ(read_file(properties), read_file(kProperties));
}

// The same of files that a person has edited: an install keeps their
// comments and blank lines in the properties file, a removal drops them,
// and so does any change of the registry, as the library's calls do.
TEST_F(RootImage, TheCoreWritesTheLibrarysBytesOfHandEditedFiles) {
    ASSERT_NO_FATAL_FAILURE(provision());
    const std::string registry = kImage + kRegistry;
    const std::string properties = kImage + kProperties;
    for (const std::string &path : {kRegistry, kProperties}) {
        const std::string edited =
            "# kept by hand\n\n" + read_file(kImage + path).value_or("") + "\n# the end\n";
        write_file(kImage + path, edited);
        write_file(path, edited);
    }
    const std::string extra =
        write_pem("extra", make_cert(leaf_recipe(0x3004, "extra.example"), &ca_).pem);
    const Result installed = in_image({"install", "extra", extra});
    ASSERT_EQ(installed.status, 0) << installed;
    std::map<std::string, std::string> v;
    for (const char *key : kKeys) {
        v[key] = key_file_value(properties, "extra", key);
    }
    ASSERT_EQ(cert_util_add_cert_to_cnf("extra", "extra.pem"), 0);
#define VALUE_OF(key) , v[#key].c_str()
    ASSERT_EQ(cert_util_set_properties("extra" CERT_UTIL_PROPERTY_KEYS(VALUE_OF)), 0);
#undef VALUE_OF
    EXPECT_EQ(read_file(registry), read_file(kRegistry));
    EXPECT_EQ(read_file(properties), read_file(kProperties));
    EXPECT_THAT(read_file(properties).value_or(""), HasSubstr("# kept by hand\n"));

    const Result removed = in_image({"remove", "extra"});
    ASSERT_EQ(removed.status, 0) << removed;
    ASSERT_EQ(cert_util_remove_cert_from_cnf("extra"), 0);
    ASSERT_EQ(cert_util_remove_cert_from_properties("extra"), 0);
    EXPECT_EQ(read_file(registry), read_file(kRegistry));
    EXPECT_EQ(read_file(properties), read_file(kProperties));
}

// The service lock of the image's properties file, taken through the
// library, holds off the tool below the root: one lock, whoever takes it.
TEST_F(RootImage, TheLibrarysServiceLockHoldsOffTheToolBelowTheRoot) {
    ASSERT_EQ(in_image({"init"}).status, 0);
    int fd = -1;
    ASSERT_EQ(cert_util_lock(&fd, (kImage + kProperties).c_str()), 0);
    Child child = start_tool(kCertstore, with_root({"install", "ca", ca_file_, "--ca"}));
    EXPECT_TRUE(wait_for_err(child, "waiting for the service lock on " + kImage + kProperties));
    cert_util_unlock(fd);
    const Result run = finish(child);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(key_file_value(kImage + kProperties, "ca", "type"), "ca");
}

// Links planted in the image lead into it, never out: an absolute link means
// a path below the root, ".." stops at it.  The command works inside the
// image or fails with status 1; nothing outside changes.
TEST_F(RootImage, PlantedLinksNeverLeadOutOfTheImage) {
    const std::string climb = "../../../../../../../../../..";
    const struct {
        std::string link;  // below the image
        std::string target;
        bool works;
        std::string store;  // where the registry then is, below the image
    } cases[] = {
        {"/etc", "/etc", false, ""},  // itself: a loop
        {"/etc", "/srv/etc", true, "/srv/etc/certs/mgmt/store"},
        {"/etc", kOutside, false, ""},  // through the link itself: a loop
        {"/etc", climb + "/etc-elsewhere", true, "/etc-elsewhere/certs/mgmt/store"},
        {"/etc/certs", "/etc/certs", false, ""},
        {"/etc/certs", climb + kCertRoot, false, ""},
        {"/etc/certs", kOutside + "/certs", true, kOutside + "/certs/mgmt/store"},
        {"/etc/certs/mgmt", "/etc", true, "/etc/store"},
        {"/etc/certs/mgmt/store", "/data/store", true, "/data/store"},
        {"/etc/certs/mgmt/store", climb + kStore, false, ""},
        {"/etc/certs/mgmt/store", climb + kOutside, true, kOutside},
        {"/etc/certs/mgmt/ca", kCaDir, false, ""},
        {"/etc/certs/mgmt/ca", climb + kOutside, true, kStore},
        {"/etc/certs/mgmt/crl", "/etc/certs/mgmt/crl", false, ""},
        {"/etc/certs/mgmt/crl", kOutside, true, kStore},
        {"/etc/certs/mgmt/certstore.journal", kCertRoot + "/mgmt/certstore.journal", false, ""},
        {"/etc/certs/mgmt/certstore.journal", kOutside + "/journal", false, ""},  // no folder
        {"/etc/certs/mgmt/certstore.journal", "certstore.journal.real", true, kStore},
        {"/etc/certs/mgmt/certstore.lock", climb + kCertRoot + "/mgmt/certstore.lock", false, ""},
        {"/etc/certs/mgmt/certstore.lock", "../certstore.lock.real", true, kStore},
    };
    // The device's store holds a certificate, so that a command led there
    // would show.
    install("device", ca_file_, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.target);
        ASSERT_TRUE(certutil_private_etc::remove_tree(kImage.c_str()));
        const std::string link = kImage + c.link;
        ASSERT_EQ(g_mkdir_with_parents(link.substr(0, link.rfind('/')).c_str(), 0755), 0);
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        const auto before = outside_the_image();
        bool worked = true;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"init"}, {"install", "leaf", leaf_file_}, {"list"}}) {
            const Result run = in_image(args);
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run;
            worked = worked && run.status == 0;
        }
        EXPECT_EQ(worked, c.works);
        if (c.works) {
            EXPECT_THAT(read_file(kImage + c.store + "/certificates.conf").value_or(""),
                        HasSubstr("leaf=leaf.pem"));
        }
        EXPECT_EQ(outside_the_image(), before);
    }
}

TEST_F(RootImage, ALinkOfAnotherUserInTheImageIsRefused) {
    ASSERT_EQ(g_mkdir_with_parents((kImage + "/data/store").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((kImage + kCertRoot + "/mgmt").c_str(), 0755), 0);
    const std::string link = kImage + kStore;
    ASSERT_EQ(symlink("/data/store", link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kOther, kOther), 0);
    const Result run = in_image({"init"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("certstore: refusing '" + kImage + kStore +
                                   "/' below the root: the symbolic link '" + link +
                                   "' is owned by uid 65534, not by root"));
    EXPECT_EQ(list_dir(kImage + "/data/store"), std::vector<std::string>{});
}

// The image's own accounts name the owner and group, never the host's.
TEST_F(RootImage, InitTakesTheOwnerAndGroupFromTheImagesAccounts) {
    write_file(kImage + "/etc/passwd",
               "root:x:0:0:root:/root:/bin/sh\n# a comment\ncertsvc:x:4321:4322::/:/bin/false\n");
    write_file(kImage + "/etc/group", "root:x:0:\ncertsvc:x:4322:\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"init", "--owner", "certsvc", "--group", "nosuchgroup"},
          {"init", "--owner", "root:x", "--group", "certsvc"}}) {
        const Result refused = in_image(args);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_THAT(refused.err, HasSubstr(" (not in '" + kImage + "/etc/"));
        EXPECT_FALSE(exists(kImage + kCertRoot));
    }
    // The host has no certsvc: without --root the name is unknown.
    const Result host = certstore({"init", "--owner", "certsvc"});
    EXPECT_EQ(host.status, 1);
    EXPECT_EQ(lines(host.err), std::vector<std::string>{"certstore: unknown user 'certsvc'"});

    const Result init = in_image({"init", "--owner", "certsvc", "--group", "certsvc"});
    ASSERT_EQ(init.status, 0) << init;
    ASSERT_EQ(in_image({"install", "leaf", leaf_file_}).status, 0);
    struct stat st {};
    for (const std::string &file : {kRegistry, kProperties, kStore + "/leaf.pem"}) {
        ASSERT_EQ(lstat((kImage + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 4321u) << file;
        EXPECT_EQ(st.st_gid, 4322u) << file;
    }
    for (const std::string &folder : {kStoreDir, kConfDir, kCaDir, kCrlDir}) {
        ASSERT_EQ(lstat((kImage + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_uid, 0u) << folder;
        EXPECT_EQ(st.st_gid, 4322u) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    const Result check = in_image({"check", "--expiring", "1"});
    EXPECT_EQ(check.status, 0) << check;
}

TEST_F(RootImage, AnOrdinaryUserProvisionsAnImageOfTheirOwn) {
    ASSERT_EQ(chown(kImage.c_str(), kOther, kOther), 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"init"},
                                                 {"install", "ca", ca_file_, "--ca"},
                                                 {"install", "leaf", leaf_file_},
                                                 {"check", "--expiring", "1"}}) {
        const Result run = certstore_as(kOther, with_root(args));
        // (check: no findings, its certificates expire in more than a day)
        ASSERT_EQ(run.status, 0) << run;
    }
    struct stat st {};
    for (const std::string &path : {kStoreDir, kRegistry, kProperties, kStore + "/leaf.pem"}) {
        ASSERT_EQ(lstat((kImage + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kOther) << path;
    }
    // The CA folder's name is a relative link, as on the device.
    const std::vector<std::string> names = list_dir(kImage + kCaDir);
    ASSERT_EQ(names.size(), 1u);
    char target[256] = {};
    ASSERT_GT(readlink((kImage + kCaDir + "/" + names[0]).c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), "../store/ca.pem");
}

// A service of the device, linked to the library, reads the store that
// certstore provisioned below a root, once the image's etc is its /etc.
TEST_F(RootImage, AProgramLinkedToTheLibraryReadsTheProvisionedStore) {
    ASSERT_NO_FATAL_FAILURE(provision());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        const std::string etc = kImage + "/etc";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            _exit(126);
        }
        std::vector<std::string> words = tool_argv(IMAGE_READER);
        words.push_back("leaf");
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "ca ca.pem\nleaf leaf.pem\ntype cert\ns_CN leaf.example\nengine ''\n");
}

// Every entry of the image below root, named relative to it; the store
// lock's file, which names its last holder, aside.
std::map<std::string, std::string> image_below(const std::string &root) {
    std::map<std::string, std::string> full;
    describe(root, &full);
    std::map<std::string, std::string> out;
    for (const auto &[path, what] : full) {
        out[path.substr(root.size())] = what;
    }
    out.erase("/etc/certs/mgmt/certstore.lock");
    return out;
}

// The journal names the store's paths as the device does, so that a change
// interrupted in an image is settled once the image has moved elsewhere:
// undone before its point of no return, finished after it.
TEST_F(RootImage, AChangeInterruptedInAnImageSettlesWhereTheImageMoved) {
    constexpr int kKilled = 128 + SIGKILL;
    const std::string moved = kInputs + "/moved";
    const std::string journal = "/etc/certs/mgmt/certstore.journal";
    const std::string renewed =
        write_pem("renewed", make_cert(leaf_recipe(0x3004, "leaf.example"), &ca_).pem);
    const std::string other =
        write_pem("other", make_cert(leaf_recipe(0x3005, "other.example"), &ca_).pem);
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"install (undone)", {"install", "other", other}},
        {"replace (finished)", {"replace", "leaf", renewed}},
        {"remove of a CA (finished)", {"remove", "ca"}},
    };
    KeptStores provisioned(kImage);
    const auto fresh = [&] {
        ASSERT_TRUE(certutil_private_etc::remove_tree(moved.c_str()));
        provisioned.make("provisioned", [&] {
            ASSERT_TRUE(certutil_private_etc::remove_tree(kImage.c_str()));
            ASSERT_EQ(g_mkdir_with_parents(kImage.c_str(), 0755), 0);
            provision();
        });
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const auto before = image_below(kImage);
        const Result whole = run_tool(kCertstoreHooked, with_root(c.args));
        ASSERT_EQ(whole.status, 0) << whole;
        const auto after = image_below(kImage);
        ASSERT_NE(after, before);
        int killed_at = 0;
        for (int k = 1; k <= 30; ++k) {
            SCOPED_TRACE("killed at step " + std::to_string(k));
            fresh();
            const Result killed = run_tool(kCertstoreHooked, with_root(c.args),
                                           {"CERTSTORE_TEST_KILL_AT=" + std::to_string(k)});
            if (killed.status != kKilled) {
                EXPECT_EQ(killed.status, 0) << killed;
                break;
            }
            killed_at = k;
            if (const std::optional<std::string> text = read_file(kImage + journal)) {
                EXPECT_THAT(*text, HasSubstr(" path=/etc/certs/mgmt/"));
                EXPECT_THAT(*text, ::testing::Not(HasSubstr(kImage)));
            }
            ASSERT_EQ(rename(kImage.c_str(), moved.c_str()), 0);
            const Result next = certstore({"--root", moved, "list"});
            EXPECT_EQ(next.status, 0) << next;
            EXPECT_FALSE(exists(moved + journal));
            const auto settled = image_below(moved);
            EXPECT_TRUE(settled == before || settled == after);
            // No damage (the leaf's near end is only a warning).
            const Result check = certstore({"--root", moved, "check"});
            EXPECT_TRUE(check.status == 0 || check.status == 2) << check;
        }
        EXPECT_GE(killed_at, 3);
    }
}

}  // namespace
