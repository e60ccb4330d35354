// SPDX-License-Identifier: MIT
// An image build as one is done: an ordinary user provisions the store of an
// image tree under fakeroot (certstore --root DIR), packs the tree with tar
// in the same fakeroot run, and root unpacks the archive into a chroot
// that holds only the image, the tool, openssl and the libraries they load.
// There the store is the device's: certstore list and check pass, openssl
// verifies a leaf through the CA folder, and the owners are the image's
// accounts as the archive recorded them.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

using namespace certtest;

// The image builder: an ordinary user with a work folder of its own.
constexpr uid_t kBuilder = 65534;
const std::string kWork = kInputs + "/build";
const std::string kImage = kWork + "/image";
const std::string kArchive = kWork + "/image.tar";
// The device: the archive unpacked, with the programs copied in.
const std::string kDevice = kInputs + "/device";
// The image's own accounts, numbered unlike any of the host's.
constexpr uid_t kCertsvcUid = 4711;
constexpr gid_t kCertsvcGid = 4712;

// A sanitized tool accepts fakeroot's library loaded before its runtime.
std::vector<std::string> fakeroot_env() {
    const char *asan = getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0"};
}

// Runs the commands (each a list of words) one after another as the
// builder in one fakeroot run, which ends at the first that fails.
Result under_fakeroot(const std::vector<std::vector<std::string>> &commands) {
    std::string script = "set -e";
    for (const std::vector<std::string> &command : commands) {
        script += "\n";
        for (const std::string &word : command) {
            std::unique_ptr<gchar, FnDeleter<g_free>> quoted(g_shell_quote(word.c_str()));
            script += std::string(quoted.get()) + " ";
        }
    }
    Child child = start_tool_as(kBuilder, "fakeroot", {"--", "sh", "-c", script}, fakeroot_env());
    return finish(child);
}

// The absolute paths that ldd names for program (the loader too).
std::vector<std::string> libraries_of(const std::string &program) {
    const Result run = run_tool("ldd", {program});
    EXPECT_EQ(run.status, 0) << run;
    std::vector<std::string> paths;
    for (const std::string &line : lines(run.out)) {
        std::unique_ptr<gchar *, FnDeleter<g_strfreev>> words(
            g_strsplit_set(line.c_str(), " \t", -1));
        for (gchar **word = words.get(); *word != nullptr; ++word) {
            if (**word == '/') {
                paths.emplace_back(*word);
            }
        }
    }
    return paths;
}

// Copies the file at path (its target, if a link) to the same path below
// the device.
void copy_in(const std::string &path, const std::string &as) {
    const std::optional<std::string> bytes = read_file(path);
    ASSERT_TRUE(bytes) << path;
    write_file(kDevice + as, *bytes, 0755);
}

// In the child, before it runs the program: a mount namespace of its own in
// which the device's /proc is the host's (the tool needs none, a sanitized
// build's runtime does), then the device as its root.
void enter_device(gpointer) {
    const std::string proc = kDevice + "/proc";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        chroot(kDevice.c_str()) != 0 || chdir("/") != 0) {
        _exit(126);
    }
}

// Runs argv (paths of the device) as root inside the device.
Result on_device(const std::vector<std::string> &argv) {
    std::vector<char *> words;
    for (const std::string &word : argv) {
        words.push_back(const_cast<char *>(word.c_str()));
    }
    words.push_back(nullptr);
    gchar *out = nullptr;
    gchar *err = nullptr;
    int wait_status = 0;
    GError *error = nullptr;
    Result run;
    if (!g_spawn_sync(nullptr, words.data(), nullptr, G_SPAWN_DEFAULT, enter_device, nullptr, &out,
                      &err, &wait_status, &error)) {
        ADD_FAILURE() << "cannot run " << argv[0] << " in the device: " << error->message;
        g_error_free(error);
        return run;
    }
    run.out = out;
    run.err = err;
    g_free(out);
    g_free(err);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

class ImageBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // fakeroot's library reaches the host's programs, not one that runs
        // under an emulator.
        if (tool_argv(kCertstore).size() > 1) {
            GTEST_SKIP() << "the tool runs under an emulator, which fakeroot cannot reach";
        }
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        ASSERT_EQ(g_mkdir_with_parents(kImage.c_str(), 0755), 0);
        write_file(kImage + "/etc/passwd",
                   "root:x:0:0:root:/root:/bin/sh\ncertsvc:x:4711:4712::/nonexistent:/bin/false\n");
        write_file(kImage + "/etc/group", "root:x:0:\ncertsvc:x:4712:\n");
        for (const std::string &path :
             {kWork, kImage, kImage + "/etc", kImage + "/etc/passwd", kImage + "/etc/group"}) {
            ASSERT_EQ(chown(path.c_str(), kBuilder, kBuilder), 0) << path;
        }
        ca_ = make_cert(ca_recipe("Image CA"));
        ca_file_ = write_pem("ca", ca_.pem);
        leaf_file_ = write_pem("leaf", make_cert(leaf_recipe(0x4001, "device.example"), &ca_).pem);
    }
    void TearDown() override { certutil_private_etc::remove_tree(kInputs.c_str()); }

    // certstore's commands (after --root DIR) that make the image's store:
    // certsvc's, holding the CA and the leaf it signed.
    std::vector<std::vector<std::string>> provisioning() const {
        return {{"init", "--owner", "certsvc", "--group", "certsvc"},
                {"install", "ca", ca_file_, "--ca"},
                {"install", "device", leaf_file_}};
    }

    Made ca_;
    std::string ca_file_;
    std::string leaf_file_;
};

TEST_F(ImageBuild, AnImageMadeUnderFakerootIsTheDevicesStoreInAChroot) {
    // The build: the builder provisions and packs the image in one
    // fakeroot run.
    std::vector<std::vector<std::string>> build;
    for (const std::vector<std::string> &args : provisioning()) {
        build.push_back({kCertstore, "--root", kImage});
        build.back().insert(build.back().end(), args.begin(), args.end());
    }
    build.push_back({"tar", "--numeric-owner", "-C", kImage, "-cf", kArchive, "."});
    const Result built = under_fakeroot(build);
    ASSERT_EQ(built.status, 0) << built;
    // Outside fakeroot the files are the builder's.
    struct stat st {};
    ASSERT_EQ(lstat((kImage + kRegistry).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBuilder);

    // The device: the archive unpacked by root, the programs copied in.
    ASSERT_EQ(g_mkdir_with_parents((kDevice + "/proc").c_str(), 0755), 0);
    const Result unpacked =
        run_tool("tar", {"--numeric-owner", "--same-owner", "-xpf", kArchive, "-C", kDevice});
    ASSERT_EQ(unpacked.status, 0) << unpacked;
    std::unique_ptr<gchar, FnDeleter<g_free>> openssl(g_find_program_in_path("openssl"));
    ASSERT_TRUE(openssl);
    for (const auto &[program, as] :
         {std::pair<std::string, std::string>{kCertstore, "/usr/bin/certstore"},
          {openssl.get(), "/usr/bin/openssl"}}) {
        ASSERT_NO_FATAL_FAILURE(copy_in(program, as));
        for (const std::string &library : libraries_of(program)) {
            ASSERT_NO_FATAL_FAILURE(copy_in(library, library));
        }
    }

    // The owners the archive recorded: the image's certsvc for the files,
    // root and certsvc's group for the folders, as real root makes them.
    for (const std::string &file :
         {kRegistry, kProperties, kStoreDir + "/ca.pem", kStoreDir + "/device.pem"}) {
        ASSERT_EQ(lstat((kDevice + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, kCertsvcUid) << file;
        EXPECT_EQ(st.st_gid, kCertsvcGid) << file;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    }
    for (const std::string &folder : {kStoreDir, kConfDir, kCaDir, kCrlDir}) {
        ASSERT_EQ(lstat((kDevice + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_uid, 0u) << folder;
        EXPECT_EQ(st.st_gid, kCertsvcGid) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }

    // On the device, without --root.
    const Result list = on_device({"/usr/bin/certstore", "list"});
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_THAT(lines(list.out),
                ElementsAre(StartsWith("ID "), StartsWith("ca "), StartsWith("device ")));
    const Result check = on_device({"/usr/bin/certstore", "check", "--expiring", "1"});
    EXPECT_EQ(check.status, 0) << check;
    const Result verify = on_device(
        {"/usr/bin/openssl", "verify", "-CApath", kCaDir + "/", kStoreDir + "/device.pem"});
    EXPECT_EQ(verify.status, 0) << verify;
    EXPECT_EQ(verify.out, kStoreDir + "/device.pem: OK\n");
}

// Without fakeroot the builder makes an image of its own files only: init
// refuses to give the store to the image's certsvc before it creates
// anything, and the rest of the provisioning works with the builder as the
// owner.
TEST_F(ImageBuild, WithoutFakerootTheStoreStaysTheBuilders) {
    for (const std::vector<std::string> &owner :
         {std::vector<std::string>{"--owner", "certsvc", "--group", "certsvc"},
          {"--owner", "certsvc"},
          {"--group", "certsvc"},
          {"--owner", "0"}}) {
        std::vector<std::string> args = {"--root", kImage, "init"};
        args.insert(args.end(), owner.begin(), owner.end());
        const Result refused = certstore_as(kBuilder, args);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_THAT(lines(refused.err),
                    ElementsAre(MatchesRegex(
                        "certstore: cannot give the store to uid [0-9]+ and gid [0-9]+ as uid "
                        "65534: that needs root \\(or fakeroot\\)")))
            << refused;
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(exists(kImage + kCertRoot));
    }
    // Its own uid and group are its to give.
    std::vector<std::vector<std::string>> steps = provisioning();
    steps[0] = {"init", "--owner", "65534", "--group", "65534"};
    for (std::vector<std::string> args : steps) {
        args.insert(args.begin(), {"--root", kImage});
        const Result run = certstore_as(kBuilder, args);
        ASSERT_EQ(run.status, 0) << run;
    }
    struct stat st {};
    for (const std::string &path : {kStoreDir, kRegistry, kProperties, kStoreDir + "/device.pem"}) {
        ASSERT_EQ(lstat((kImage + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kBuilder) << path;
        EXPECT_EQ(st.st_gid, kBuilder) << path;
    }
}

}  // namespace
