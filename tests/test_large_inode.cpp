// SPDX-License-Identifier: MIT
// A store whose files have inode numbers above 2^32, as on an overlay /etc
// with xino over a read-only layer holding the store (also XFS, NFS).  A
// 32-bit build without 64-bit file offsets fails every stat() there with
// EOVERFLOW, and with it the registry updates and the properties calls.
#include "harness/harness.h"
#include "harness/paths.h"
#include "test_properties_fixture.h"

#include "cert_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

const char *const kRegistry = certtest::kRegistry.c_str();

// The inode number of path, or 0 with a test failure.
std::uint64_t inode_of(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
        return 0;
    }
    return st.st_ino;
}

bool run(const char *const *argv) {
    gint status = 0;
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, nullptr, &status, &error)) {
        ADD_FAILURE() << argv[0] << ": " << error->message;
        g_error_free(error);
        return false;
    }
    return g_spawn_check_wait_status(status, nullptr);
}

// Builds a store with two certificates, "web" and "mail", then moves it into
// the lower layer of an overlay mounted on /etc/certs, with the upper layer
// on another file system: with xino the overlay puts the layer's number in
// the high bits, so every file of the lower layer has an inode number above
// 2^32 (kept when a file is copied up for writing).
class LargeInodeStore : public ::testing::Test {
protected:
    void SetUp() override {
        certtest::make_store_dirs();
        certtest::write_file(kRegistry, "[Certificates]\n");
        proptest::write_properties("");
        ASSERT_EQ(cert_util_add_cert_to_cnf("web", "web.pem"), 0);
        ASSERT_EQ(cert_util_add_cert_to_cnf("mail", "mail.pem"), 0);
        ASSERT_EQ(proptest::Record::tagged("web").store("web"), 0);
        ASSERT_EQ(proptest::Record::tagged("mail").set("serial_no", "2").store("mail"), 0);

        char scratch[] = "/tmp/certutil-xino-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr) << strerror(errno);
        const std::string dir = scratch;
        const std::string lower = dir + "/lower";
        const std::string upper_fs = dir + "/upper-fs";
        ASSERT_EQ(mount("certutil-lower", scratch, "tmpfs", 0, "mode=0700"), 0) << strerror(errno);
        ASSERT_EQ(mkdir(lower.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(upper_fs.c_str(), 0755), 0);
        ASSERT_EQ(mount("certutil-upper", upper_fs.c_str(), "tmpfs", 0, nullptr), 0)
            << strerror(errno);
        ASSERT_EQ(mkdir((upper_fs + "/upper").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((upper_fs + "/work").c_str(), 0755), 0);
        const std::string source = certtest::kCertRoot + "/.";
        const char *cp[] = {"cp", "-a", source.c_str(), lower.c_str(), nullptr};
        ASSERT_TRUE(run(cp)) << "cannot copy the store into the lower layer";

        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper_fs +
                                    "/upper,workdir=" + upper_fs + "/work,xino=on";
        const int mounted =
            mount("certutil-xino", certtest::kCertRoot.c_str(), "overlay", 0, options.c_str());
        const int saved = errno;
        // The overlay holds its layers; their mount points can go now.
        umount2(upper_fs.c_str(), MNT_DETACH);
        umount2(scratch, MNT_DETACH);
        rmdir(scratch);
        ASSERT_EQ(mounted, 0) << "cannot mount an overlay with xino=on on "
                                 "/etc/certs: "
                              << strerror(saved);
        mounted_ = true;
        for (const char *path : {kRegistry, certtest::kProperties.c_str()}) {
            ASSERT_GT(inode_of(path), std::uint64_t{1} << 32)
                << path << " has a small inode number: the test proves nothing";
        }
    }

    void TearDown() override {
        if (mounted_) {
            umount2(certtest::kCertRoot.c_str(), MNT_DETACH);
        }
    }

private:
    bool mounted_ = false;
};

std::vector<std::string> registry_ids() {
    GPtrArray *ids = nullptr;
    GPtrArray *files = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(cert_util_get_ids_and_file_names(&ids, &files), 0);
    for (guint i = 0; ids != nullptr && i < ids->len; ++i) {
        out.emplace_back(static_cast<const char *>(g_ptr_array_index(ids, i)));
    }
    cert_util_ptr_array_destroy(ids);
    cert_util_ptr_array_destroy(files);
    return out;
}

std::vector<std::string> property_ids() {
    proptest::Arrays arrays;
    EXPECT_EQ(arrays.read(nullptr), 0) << cert_util_error_msg();
    std::vector<std::string> out;
    for (const auto &id : proptest::Arrays::items(arrays.ids())) {
        out.push_back(id.value_or("(null)"));
    }
    return out;
}

TEST_F(LargeInodeStore, RegistryUpdatesWork) {
    ASSERT_EQ(cert_util_add_cert_to_cnf("vpn", "vpn.pem"), 0) << cert_util_error_msg();
    EXPECT_THAT(registry_ids(), ElementsAre("web", "mail", "vpn"));
    char *file = cert_util_get_file_from_id("web");
    EXPECT_STREQ(file, "web.pem");
    g_free(file);
}

TEST_F(LargeInodeStore, RegistryRemoveWorks) {
    ASSERT_EQ(cert_util_remove_cert_from_cnf("web"), 0) << cert_util_error_msg();
    EXPECT_THAT(registry_ids(), ElementsAre("mail"));
}

TEST_F(LargeInodeStore, PropertiesReadAndStore) {
    EXPECT_THAT(property_ids(), ElementsAre("web", "mail"));
    ASSERT_EQ(proptest::Record::tagged("vpn").set("serial_no", "3").store("vpn"), 0)
        << cert_util_error_msg();
    EXPECT_THAT(property_ids(), ElementsAre("web", "mail", "vpn"));
}

TEST_F(LargeInodeStore, PropertiesRemove) {
    ASSERT_EQ(cert_util_remove_cert_from_properties("mail"), 0) << cert_util_error_msg();
    EXPECT_THAT(property_ids(), ElementsAre("web"));
}

TEST_F(LargeInodeStore, ServiceLock) {
    int fd = -1;
    ASSERT_EQ(cert_util_lock(&fd, kRegistry), 0);
    EXPECT_GE(fd, 0);
    cert_util_unlock(fd);
}

}  // namespace
