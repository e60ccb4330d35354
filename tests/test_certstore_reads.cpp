// SPDX-License-Identifier: MIT
// What the certstore commands read of the store's two files: each command
// reads each file once; a changing command also pays for the library's own
// load of each file it changes.  Counted with the preloaded read counter,
// not timed.
#include "harness/certstore_tool.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace certtest;
using ::testing::HasSubstr;

const std::string kCounts = "/etc/certs-read-counts";

// Bytes read per file by the run of the tool with args.
std::map<std::string, unsigned long long> bytes_read(const std::vector<std::string> &args,
                                                     Result *run) {
    unlink(kCounts.c_str());
    *run = run_tool(kCertstore, args,
                    preloaded(READ_COUNT_MODULE, "CERTUTIL_READ_COUNT=" + kCounts));
    std::map<std::string, unsigned long long> counts;
    std::ifstream in(kCounts);
    unsigned long long bytes = 0;
    std::string path;
    while (in >> bytes >> path) {
        counts[path] += bytes;
    }
    return counts;
}

unsigned long long size_of(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &length, nullptr)) << path;
    g_free(text);
    return length;
}

class StoreReads : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        CertRecipe device = with_serial(0x3001, "device");
        device.marker = true;
        install("device", cert_file("device", device));
        install("ca", cert_file("ca", ca_recipe("Example CA", 0x01)), /*ca=*/true);
        install("web", cert_file("web", with_serial(0x3002, "web.example.net")));
    }
};

TEST_F(StoreReads, EachCommandReadsEachStoreFileOnce) {
    const std::string fresh = cert_file("fresh", with_serial(0x3003, "fresh"));
    struct Case {
        std::vector<std::string> args;
        // Loads of each file beyond the command's own read: the library's
        // change (it loads the file it rewrites).
        unsigned changes;
        // verify finds its CAs through the CA folder and reads no record.
        bool reads_properties = true;
    };
    const Case cases[] = {
        {{"list"}, 0},
        {{"list", "--json"}, 0},
        {{"show", "device"}, 0},
        {{"show", "ca", "--json", "--pem"}, 0},
        {{"engine", "device"}, 0},
        {{"check"}, 0},
        {{"check", "--metrics"}, 0},
        {{"verify", "ca"}, 0, false},
        {{"export", "device"}, 0},
        {{"export", "--ca-bundle"}, 0},
        {{"install", "fresh", fresh}, 1},
        {{"remove", "web"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const unsigned long long registry = size_of(kRegistry);
        const unsigned long long properties = size_of(kProperties);
        Result run;
        std::map<std::string, unsigned long long> counts = bytes_read(c.args, &run);
        ASSERT_EQ(run.status, 0) << run;
        // No more than once each; every command but verify reads the
        // properties (so the counter works).
        EXPECT_LE(counts[kRegistry], (1 + c.changes) * registry);
        EXPECT_GE(counts[kProperties], c.reads_properties ? properties : 0);
        EXPECT_LE(counts[kProperties], (1 + c.changes) * properties);
    }
}

// A damaged value of another record that install does not look at makes it
// read no record by itself (one read per record, when the whole read fails).
TEST_F(StoreReads, InstallBesideADamagedRecordReadsThePropertiesOnce) {
    drop_key("ca", "s_O");
    const unsigned long long properties = size_of(kProperties);
    Result run;
    std::map<std::string, unsigned long long> counts =
        bytes_read({"install", "fresh", cert_file("fresh", with_serial(0x3003, "fresh"))}, &run);
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_LE(counts[kProperties], 2 * properties);
}

// show tells the key engine from the record it read; where the rule cannot
// be applied to it, the library's answer and reason are shown as before.
TEST_F(StoreReads, ShowOfAnUnparsablePemGivesTheLibrarysReason) {
    // Another program's change: web's "pem" holds no certificate now.
    const std::unique_ptr<GKeyFile, FnDeleter<g_key_file_free>> key_file(g_key_file_new());
    ASSERT_TRUE(g_key_file_load_from_file(key_file.get(), kProperties.c_str(), G_KEY_FILE_NONE,
                                          nullptr));
    g_key_file_set_string(key_file.get(), "web", "pem", "not a certificate");
    ASSERT_TRUE(g_key_file_save_to_file(key_file.get(), kProperties.c_str(), nullptr));
    const Result text = certstore({"show", "web"});
    EXPECT_EQ(text.status, 1) << text;
    EXPECT_THAT(text.err, HasSubstr("Could not create X509 certificate from PEM"));
    EXPECT_THAT(text.out, HasSubstr("key engine          ?\n"));
    const Result json = certstore({"show", "device", "--json"});
    ASSERT_EQ(json.status, 0) << json;
    Parser parser = parse_json(json.out);
    EXPECT_EQ(member(json_node_get_object(json_parser_get_root(parser.get())), "key_engine"),
              "e4sss");
}

}  // namespace
