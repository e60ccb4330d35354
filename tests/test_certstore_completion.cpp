// SPDX-License-Identifier: MIT
// bash's completion of certstore: the installed script, sourced into bash with
// bash-completion, completes commands, options, ids and files, quotes every
// word so that the shell reads the id back, and never waits for a lock.
#include "harness/certstore_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace certtest;
using ::testing::ElementsAreArray;

const std::string kScript =
    std::string(CERTUTIL_SOURCE_DIR) + "/tools/certstore/completion/certstore.bash";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

// The tool as the command line names it: a cross build's goes through its
// emulator, so the script runs a small wrapper instead.
std::string tool_command() {
    const std::string wrapper = kInputs + "/certstore";
    std::string text = "#!/bin/sh\nexec";
    for (const std::string &word : tool_argv(kCertstore)) {
        text += " '" + word + "'";
    }
    text += " \"$@\"\n";
    std::ofstream(wrapper) << text;
    chmod(wrapper.c_str(), 0755);
    return wrapper;
}

struct Completion {
    int status = -1;
    std::vector<std::string> words;  // COMPREPLY
    std::string err;
};

// Runs bash's completion function of certstore on line (the cursor at its
// end), in the folder dir, as bash does at a tab: COMP_LINE and COMP_POINT
// set (the script reads the line from them, by the shell's quoting rules),
// the function called with the command's name.
Completion complete_line(const std::string &line, const std::string &dir = kInputs) {
    const std::string program = tool_command();
    const std::string script =
        "source " + kBashCompletion +
        " || exit 90\n"
        "source \"$1\" || exit 91\n"
        "set -f\n"
        "COMP_LINE=$2 COMP_POINT=${#2} COMP_WORDS=($2) COMP_CWORD=${#COMP_WORDS[@]}\n"
        "COMPREPLY=()\n"
        "_certstore \"$3\" >/dev/null\n"
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\0' \"$w\"; done >\"$4\"\n";
    const std::string replies = kInputs + "/replies";
    const char *argv[] = {"bash",          "--norc",        "--noprofile",   "-c",
                          script.c_str(),  "bash",          kScript.c_str(), line.c_str(),
                          program.c_str(), replies.c_str(), nullptr};
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    Completion result;
    if (!g_spawn_sync(dir.c_str(), const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                      nullptr, nullptr, &out, &err, &wait_status, &error)) {
        ADD_FAILURE() << "cannot run bash: " << error->message;
        g_error_free(error);
        return result;
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128;
    std::ifstream file(replies, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    for (std::string::size_type at = 0; at < text.size();) {
        const std::string::size_type end = text.find('\0', at);
        result.words.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    result.err = err;
    g_free(out);
    g_free(err);
    return result;
}

// The last word that the shell makes of line.
std::string shell_word(const std::string &line) {
    const std::string script = "eval \"set -- $1\"; printf %s \"${@: -1}\"";
    const char *argv[] = {"bash", "--norc", "-c", script.c_str(), "bash", line.c_str(), nullptr};
    gchar *out = nullptr;
    gint wait_status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, &out, nullptr, &wait_status, nullptr)) {
        ADD_FAILURE() << "cannot run bash";
        return "";
    }
    std::string word = out;
    g_free(out);
    return word;
}

class Completions : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        ASSERT_EQ(access(kBashCompletion.c_str(), R_OK), 0)
            << kBashCompletion << " is missing (Debian package bash-completion, scripts/deps.sh)";
        long serial = 0x70;
        for (const std::string id :
             {"web server", "it's", "-minus", "--dashes", "two\nlines", "web-api"}) {
            const Result run =
                certstore({"install", "--", id,
                           cert_file("c" + std::to_string(serial), with_serial(serial, "c"))});
            ASSERT_EQ(run.status, 0) << run;
            ++serial;
        }
    }
};

// Each completion gives exactly these replies, and where there is one, the
// line as readline completes it (the reply after kept, then closing for an
// open quote) gives the id back to the shell.
TEST_F(Completions, IdsAreOfferedQuotedForTheShellThatReadsThemBack) {
    struct Case {
        const char *line;
        std::vector<std::string> replies;
        std::string kept;     // the part of the line that readline keeps
        const char *closing;  // what readline adds after a single reply
        std::string id;       // the word the shell then reads
    };
    const std::vector<Case> cases = {
        {"certstore show web", {"web\\ server", "web-api"}, "", "", ""},
        {"certstore show web\\ ", {"web\\ server"}, "certstore show ", "", "web server"},
        {"certstore show 'web s", {"web server"}, "certstore show '", "'", "web server"},
        {"certstore show \"web s", {"web server"}, "certstore show \"", "\"", "web server"},
        {"certstore show it", {"it\\'s"}, "certstore show ", "", "it's"},
        {"certstore show 'it", {"it'\\''s"}, "certstore show '", "'", "it's"},
        {"certstore show \"it", {"it's"}, "certstore show \"", "\"", "it's"},
        {"certstore engine two", {"two$'\\nlines'"}, "certstore engine ", "", "two\nlines"},
        // An id that begins with one dash is an argument; one that begins
        // with two follows "--".
        {"certstore remove -m", {"-minus"}, "certstore remove ", "", "-minus"},
        {"certstore remove -", {"-minus"}, "certstore remove ", "", "-minus"},
        {"certstore remove -- --d", {"--dashes"}, "certstore remove -- ", "", "--dashes"},
        {"certstore remove --d", {}, "", "", ""},
        {"certstore replace web-", {"web-api"}, "certstore replace ", "", "web-api"},
        {"certstore install web-", {}, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable_id(c.line));
        const Completion got = complete_line(c.line);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_THAT(got.words, ElementsAreArray(c.replies));
        if (c.replies.size() == 1 && got.words.size() == 1) {
            EXPECT_EQ(shell_word(c.kept + got.words[0] + c.closing), c.id);
        }
    }
}

TEST_F(Completions, CommandsOptionsAndFilesComeFromTheTool) {
    struct Case {
        const char *line;
        std::vector<std::string> replies;
    };
    ASSERT_EQ(mkdir((kInputs + "/sub dir").c_str(), 0755), 0);
    const std::vector<Case> cases = {
        {"certstore re", {"remove", "replace", "rehash"}},
        {"certstore help ch", {"check"}},
        {"certstore check --m", {"--metrics", "--metrics-file"}},
        {"certstore check --expiring ", {}},
        {"certstore verify --purpose ssl", {"sslserver", "sslclient"}},
        {"certstore verify --purpose=a", {"any"}},
        {"certstore crl ", {"show", "install", "remove"}},
        {"certstore export web-api --output su", {"sub\\ dir/"}},
        {"certstore install new c11",
         {"c112.pem", "c113.pem", "c114.pem", "c115.pem", "c116.pem", "c117.pem"}},
        {"certstore frobnicate --", {}},
        {"certstore --r", {"--root"}},
        {"certstore --root su", {"sub\\ dir/"}},
        {"certstore --root / re", {"remove", "replace", "rehash"}},
        {"certstore --root=/ remove web-", {"web-api"}},
        {"certstore --root /nonexistent remove web-", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const Completion got = complete_line(c.line);
        ASSERT_EQ(got.status, 0) << got.err;
        std::vector<std::string> sorted = got.words;
        std::vector<std::string> want = c.replies;
        std::sort(sorted.begin(), sorted.end());
        std::sort(want.begin(), want.end());
        EXPECT_THAT(sorted, ElementsAreArray(want));
    }
}

// crl remove takes the id of a CA that issued a CRL of the CRL file.
TEST_F(Completions, CrlRemoveOffersTheIssuersOfTheCrls) {
    const Made ca = make_cert(ca_recipe("Completion CA", 0x90));
    const Made other = make_cert(ca_recipe("Other CA", 0x91));
    install("issuer ca", write_pem("ca", ca.pem), true);
    install("other-ca", write_pem("other", other.pem), true);
    const Result crl = certstore({"crl", "install", write_pem("crl", make_crl(ca, {0x70}))});
    ASSERT_EQ(crl.status, 0) << crl;
    const Completion got = complete_line("certstore crl remove ");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.words, ElementsAreArray({"issuer\\ ca"}));
}

// Another program holds the store lock and the library's service lock: the
// completion answers at once all the same.
TEST_F(Completions, NeverWaitsForALock) {
    const int store_lock = open("/etc/certs/mgmt/certstore.lock", O_RDWR | O_CLOEXEC);
    const int service_lock = open(kProperties.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(store_lock, 0);
    ASSERT_GE(service_lock, 0);
    ASSERT_EQ(flock(store_lock, LOCK_EX), 0);
    ASSERT_EQ(flock(service_lock, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    const Completion got = complete_line("certstore show web");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_THAT(got.words, ElementsAreArray({"web\\ server", "web-api"}));
    close(service_lock);
    close(store_lock);
}

}  // namespace
