// SPDX-License-Identifier: MIT
// What the certstore commands read of the store's two files: each command
// reads each file once, a changing command too (its change is made from
// what it loaded).  Counted with the preloaded read counter, not timed.
#include "harness/certstore_tool.h"

#include "cert_util.h"

#include <glib.h>
#include <signal.h>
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
    *run =
        run_tool(kCertstore, args, preloaded(READ_COUNT_MODULE, "CERTUTIL_READ_COUNT=" + kCounts));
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
        ca_ = make_cert(ca_recipe("Example CA", 0x01));
        install("ca", write_pem("ca", ca_.pem), /*ca=*/true);
        install("web", cert_file("web", with_serial(0x3002, "web.example.net")));
    }

    Made ca_;
};

TEST_F(StoreReads, EachCommandReadsEachStoreFileOnce) {
    const std::string fresh = cert_file("fresh", with_serial(0x3003, "fresh"));
    CertRecipe renewal = with_serial(0x3004, "web.example.net");
    renewal.not_after = "20981231235959Z";
    const std::string renewed = cert_file("renewed", renewal);
    const std::string second_ca = cert_file("second-ca", ca_recipe("Second CA", 0x02));
    const std::string crl = write_pem("crl", make_crl(ca_, {0x3002}, 1));
    // In this order: each changing command runs on the store that the one
    // before it left (a CA's install and remove sync the CA folder after
    // their change, a CRL's change too).
    const std::vector<std::vector<std::string>> cases = {
        {"list"},
        {"list", "--json"},
        {"show", "device"},
        {"show", "ca", "--json", "--pem"},
        {"engine", "device"},
        {"check"},
        {"check", "--metrics"},
        {"verify", "ca"},
        {"export", "device"},
        {"export", "--ca-bundle"},
        {"install", "fresh", fresh},
        {"install", "second-ca", second_ca, "--ca"},
        {"replace", "web", renewed},
        {"crl", "install", crl},
        {"crl", "remove", "ca"},
        {"remove", "second-ca"},
        {"remove", "web"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const unsigned long long registry = size_of(kRegistry);
        const unsigned long long properties = size_of(kProperties);
        Result run;
        std::map<std::string, unsigned long long> counts = bytes_read(args, &run);
        ASSERT_EQ(run.status, 0) << run;
        // No more than once each; every command but verify, which finds its
        // CAs through the CA folder, reads the properties (so the counter
        // works).
        EXPECT_LE(counts[kRegistry], registry);
        EXPECT_GE(counts[kProperties], args[0] == "verify" ? 0 : properties);
        EXPECT_LE(counts[kProperties], properties);
    }
}

// An apply of many ids changes the registry and the properties file in one
// write each, made from its read's load: it reads each file once, not once
// per id.
TEST_F(StoreReads, AnApplyOfManyIdsReadsEachStoreFileOnce) {
    constexpr int kIds = 40;
    std::string manifest = "ca ca " + write_pem("ca", ca_.pem) + "\n";
    for (int i = 0; i < kIds; ++i) {
        const std::string id = "many" + std::to_string(i);
        manifest +=
            "cert " + id + " " + cert_file(id, with_serial(0x4000 + i, id + ".example.net")) + "\n";
    }
    const std::string path = kInputs + "/many.manifest";
    write_file(path, manifest);
    const unsigned long long registry = size_of(kRegistry);
    const unsigned long long properties = size_of(kProperties);
    Result run;
    std::map<std::string, unsigned long long> counts = bytes_read({"apply", path}, &run);
    ASSERT_EQ(run.status, 0) << run;
    ASSERT_THAT(run.out, HasSubstr(std::to_string(kIds) + " installed")) << run;
    EXPECT_GE(counts[kProperties], properties);
    EXPECT_LE(counts[kProperties], properties);
    EXPECT_LE(counts[kRegistry], registry);
}

// A change that another program makes between a command's read and its own
// change is kept: the command's change is made from the file as it is then,
// not from what its read loaded.
TEST_F(StoreReads, AChangeMadeSinceTheCommandsReadIsKept) {
    const std::string fresh = cert_file("fresh", with_serial(0x3003, "fresh"));
    struct Case {
        std::vector<std::string> args;
        std::string id;  // the command's
        bool registered_after;
    };
    const Case cases[] = {
        {{"install", "fresh", fresh}, "fresh", true},
        {{"remove", "web"}, "web", false},
    };
    long serial = 0x4001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Stopped once its journal is written: it has read the store and
        // changed nothing yet.
        Child run = start_tool(kCertstoreHooked, c.args, {"CERTSTORE_TEST_STOP_AT=2"});
        ASSERT_TRUE(wait_stopped(run)) << finish(run);
        const std::string other = "other-" + std::to_string(serial);
        std::map<std::string, std::string> v = stored_record("device");
        v["serial_no"] = std::to_string(serial++);
        cert_util_clear_error();
#define VALUE_OF(key) , v[#key].c_str()
        EXPECT_EQ(cert_util_set_properties(other.c_str() CERT_UTIL_PROPERTY_KEYS(VALUE_OF)), 0);
#undef VALUE_OF
        EXPECT_EQ(cert_util_add_cert_to_cnf(other.c_str(), (other + ".pem").c_str()), 0);
        ASSERT_EQ(kill(run.pid, SIGCONT), 0);
        const Result done = finish(run);
        EXPECT_EQ(done.status, 0) << done;
        EXPECT_EQ(registered(other), other + ".pem");
        EXPECT_EQ(stored_record(other), v);
        EXPECT_EQ(!registered(c.id).empty(), c.registered_after);
        EXPECT_EQ(!stored_record(c.id).empty(), c.registered_after);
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
    EXPECT_LE(counts[kProperties], properties);
}

// show tells the key engine from the record it read; where the rule cannot
// be applied to it, the library's answer and reason are shown as before.
TEST_F(StoreReads, ShowOfAnUnparsablePemGivesTheLibrarysReason) {
    // Another program's change: web's "pem" holds no certificate now.
    const std::unique_ptr<GKeyFile, FnDeleter<g_key_file_free>> key_file(g_key_file_new());
    ASSERT_TRUE(
        g_key_file_load_from_file(key_file.get(), kProperties.c_str(), G_KEY_FILE_NONE, nullptr));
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
