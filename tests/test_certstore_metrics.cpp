// SPDX-License-Identifier: MIT
// End-to-end tests of what certstore tells a monitor: check --metrics in
// the Prometheus text format, served by a node exporter's textfile
// collector on loopback, and the priorities of its lines in the journal.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/paths.h"
#include "harness/private_etc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

// Shared by the expected samples and by the checks of the TYPE and HELP lines. Followed by an
// opening brace, the name stands for a sample and not for one of those comment lines.
const char kNotAfter[] = "certstore_certificate_not_after_timestamp_seconds";

// Three certificates whose labels need escaping or differ, an expiring one
// and an orphan file: each kind of sample.
class Metrics : public Certstore {
protected:
    // A fatal failure here keeps the test body from running. The emptied input folder matters to
    // the cases below: one compares a whole folder listing, and its symlink() would fail with
    // EEXIST on a link left from an earlier run.
    void SetUp() override {
        // The input folder holds what earlier cases left (links, files).
        ASSERT_TRUE(certutil_private_etc::remove_tree(kInputs.c_str()));
        Certstore::SetUp();
        // This name holds a double quote, a backslash and a line feed, the three characters that
        // the text format escapes in a label value.
        CertRecipe odd = with_serial(1, "say \"hi\"\\\nbye");
        install("we\"b", cert_file("odd", odd));
        CertRecipe device = with_serial(2, "device");
        // The sample expected for this certificate is the one with a key_engine label that is not
        // empty.
        device.marker = true;
        install("device-id", cert_file("device", device));
        CertRecipe soon = ca_recipe("soon", 3);
        // This time is 1735689600 in Unix seconds, the value expected in kSamples. It is past, so
        // check also counts one expired warning.
        soon.not_after = "20250101000000Z";
        install("ca-soon", cert_file("soon", soon), true);
        // The file is put into the store folder without an install, so no id belongs to it and
        // check counts it as one orphan-file of severity damage.
        write_file(kStore + "/stray.pem", "not a certificate\n");
    }
};

// Whole output lines, compared as text, so label order and digits count. The escapes are doubled:
// what is written here as three backslashes and a quote is a backslash and a quote in the output.
// The value follows the last space, since a label value may hold spaces itself.
const std::vector<std::string> kSamples = {
    std::string(kNotAfter) +
        "{id=\"we\\\"b\",key_engine=\"\",subject_cn=\"say \\\"hi\\\"\\\\\\nbye\",type=\"cert\"} "
        "4102444799",
    std::string(kNotAfter) +
        "{id=\"device-id\",key_engine=\"e4sss\",subject_cn=\"device\",type=\"cert\"} 4102444799",
    std::string(kNotAfter) + "{id=\"ca-soon\",key_engine=\"\",subject_cn=\"soon\",type=\"ca\"} "
                             "1735689600",
    "certstore_findings{kind=\"orphan-file\",severity=\"damage\"} 1",
    "certstore_findings{kind=\"expired\",severity=\"warning\"} 1",
    "certstore_check_success 1",
};

TEST_F(Metrics, CheckMetricsGiveEverySampleInTheTextFormat) {
    const Result run = certstore({"check", "--metrics"});
    EXPECT_EQ(run.status, 3) << run;  // the status stays the check's answer
    EXPECT_EQ(run.err, "") << run;
    const std::vector<std::string> got = lines(run.out);
    // Each sample must equal one whole line; the order of the lines is left open.
    for (const std::string &sample : kSamples) {
        EXPECT_THAT(got, ::testing::Contains(sample)) << run.out;
    }
    for (const char *name : {kNotAfter, "certstore_findings", "certstore_check_success"}) {
        EXPECT_THAT(got, ::testing::Contains(std::string("# TYPE ") + name + " gauge"));
        EXPECT_THAT(run.out, HasSubstr(std::string("# HELP ") + name + " "));
    }
    // Every line is a comment or a sample: no finding text on stdout.
    for (const std::string &line : got) {
        // An empty line would fail as well, because line[0] is then the null character.
        EXPECT_TRUE(line[0] == '#' || line.rfind("certstore_", 0) == 0) << line;
    }
    // The two output formats exclude each other: status 1 is a refusal, where findings give 3.
    EXPECT_EQ(certstore({"check", "--metrics", "--json"}).status, 1);
}

TEST_F(Metrics, ACheckThatCannotBeMadeSaysSoInItsMetrics) {
    const std::string file = kInputs + "/certstore.prom";
    wipe_store();
    const Result run = certstore({"check", "--metrics", "--metrics-file", file});
    EXPECT_EQ(run.status, 1) << run;
    // The leading line feed makes sure that the sample starts a line of its own.
    EXPECT_THAT(run.out, HasSubstr("\ncertstore_check_success 0\n"));
    // Only samples are ruled out here; TYPE and HELP lines may still carry the name, as no brace
    // follows it there.
    EXPECT_THAT(run.out, Not(HasSubstr(std::string(kNotAfter) + "{")));
    // The file is written on this failure too, with the same text as stdout, so a collector sees
    // the 0 and not the result of an earlier check. A missing file would compare unequal.
    EXPECT_EQ(read_file(file), run.out);
}

TEST_F(Metrics, MetricsFileIsReplacedWholeAndNeverThroughALink) {
    const std::string folder = kInputs + "/textfile";
    const std::string file = folder + "/certstore.prom";
    write_file(file, "old\n");
    Result run = certstore({"check", "--metrics-file", file});
    EXPECT_EQ(run.status, 3) << run;
    EXPECT_THAT(run.out, HasSubstr("damage orphan-file"));  // the findings, as ever
    // A second run must give the same text as the first, so a sample that changes from run to run,
    // such as the current time, would break this comparison.
    const std::string metrics = certstore({"check", "--metrics"}).out;
    EXPECT_EQ(read_file(file), metrics);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The exact listing also shows that a successful write leaves no temporary file.
    EXPECT_EQ(list_dir(folder), std::vector<std::string>{"certstore.prom"});

    // Killed with the new text written under its temporary name: the old
    // file stands, and what is left is no *.prom file for the collector.
    write_file(file, "old\n");
    run =
        run_tool(kCertstoreHooked, {"check", "--metrics-file", file}, {"CERTSTORE_TEST_KILL_AT=1"});
    // run_tool reports a death by signal as 128 plus its number, here 137.
    EXPECT_EQ(run.status, 128 + SIGKILL) << run;
    EXPECT_EQ(read_file(file), "old\n");
    for (const std::string &name : list_dir(folder)) {
        EXPECT_TRUE(name == "certstore.prom" || name.rfind(".certstore-", 0) == 0) << name;
    }

    const std::string link = folder + "/link.prom";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    run = certstore({"check", "--metrics-file", link});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_THAT(run.err, HasSubstr("is a symbolic link: not written through it"));
    // The link points to this file, so a write through the link would have replaced the old text.
    EXPECT_EQ(read_file(file), "old\n");
}

// ---- the journal --------------------------------------------------------------------

// Runs the tool with stdout and stderr appended to out, which stands for
// the journal's stream when journal is set.
Result run_into(const std::string &out, bool journal, const std::vector<std::string> &args) {
    // The file must exist before stat(), as its device and inode go into the environment below.
    // The shell appends to it, which keeps the inode, so emptying it here limits the result to
    // this run.
    write_file(out, "");
    struct stat st {};
    EXPECT_EQ(stat(out.c_str(), &st), 0);
    // The last word becomes $0 of the script, and all words added after it become its arguments,
    // passed on without being split again. Through exec the tool takes the shell's place, so the
    // status read below is the tool's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$OUT\" 2>&1", "sh"};
    for (const std::string &word : tool_argv(kCertstore)) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must not change from here until the
    // spawn is done.
    std::vector<char *> words;
    for (std::string &word : argv) {
        words.push_back(word.data());
    }
    words.push_back(nullptr);
    // g_environ_setenv() takes over the list it is given and returns the one to use from then on,
    // so a single g_strfreev() at the end is enough. The list is a copy: the test's own
    // environment stays as it is.
    GStrv env = g_environ_setenv(g_get_environ(), "OUT", out.c_str(), TRUE);
    // JOURNAL_STREAM has the form device:inode. For device 42 and inode 100 it is 42:100 for the
    // journal, else 42:101: the variable is then set but names another file than the tool's
    // output.
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
    env = g_environ_setenv(env, "JOURNAL_STREAM", stream.c_str(), TRUE);
    gint status = -1;
    Result run;
    EXPECT_TRUE(g_spawn_sync(nullptr, words.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                             nullptr, &status, nullptr));
    g_strfreev(env);
    // Unlike run_tool, this gives -1 for a tool ended by a signal. Both streams end up in out, and
    // err stays empty.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out).value_or("");
    return run;
}

TEST_F(Metrics, InTheJournalDamageIsAnErrorAndAWarningAWarning) {
    const std::string out = kInputs + "/journal";
    Result run = run_into(out, true, {"check"});
    EXPECT_EQ(run.status, 3) << run;
    std::vector<std::string> got = lines(run.out);
    // One line for each finding and a summary. In the priority prefixes 3 is an error and 4 a
    // warning; the summary carries the 3 of the worse finding. The stray file is not among the 3
    // certificates.
    ASSERT_EQ(got.size(), 3u) << run.out;
    EXPECT_EQ(got[0].rfind("<4>warning expired: 'ca-soon'", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("<3>damage orphan-file: (no id)", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "<3>3 certificates: 1 finding of damage, 1 warning");

    // A stream that is not the journal's stays plain.
    run = run_into(out, false, {"check"});
    EXPECT_EQ(lines(run.out)[0].rfind("warning expired", 0), 0u) << run.out;

    wipe_store();
    run = run_into(out, true, {"check"});
    EXPECT_EQ(run.status, 1) << run;
    // The reason why no check could be made goes out as an error too.
    EXPECT_EQ(run.out.rfind("<3>certstore: ", 0), 0u) << run.out;
}

// ---- served by a node exporter ----------------------------------------------------

// A free TCP port on 127.0.0.1.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // Binding to port 0 lets the kernel choose a free port, and getsockname() tells which. The
    // socket is closed before the return so that the exporter can bind the port itself; on failure
    // the result is -1.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// The body of GET path from 127.0.0.1:port (at most 4 MiB, 10 s).
std::string http_get(int port, const std::string &path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit holds for each blocking call by itself. A read that runs into it returns -1 and
    // ends the loop below.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        // With HTTP/1.0 and Connection: close the server closes the connection after its answer,
        // so reading to the end gives the whole body.
        const std::string request =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t n = 0;
            while (response.size() < 4 * 1024 * 1024 && (n = read(fd, buffer, sizeof buffer)) > 0) {
                response.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    close(fd);
    // The status line is not looked at. A failed connection or an answer without the blank line
    // after its headers gives an empty body, in which the caller finds no sample.
    const std::string::size_type body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// A node exporter with only its textfile collector, on loopback; stopped
// when this goes.
class NodeExporter {
public:
    NodeExporter(const std::string &folder, int port) {
        const std::string directory = "--collector.textfile.directory=" + folder;
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
        const char *argv[] = {"prometheus-node-exporter",
                              "--collector.disable-defaults",
                              "--collector.textfile",
                              directory.c_str(),
                              listen.c_str(),
                              nullptr};
        GError *error = nullptr;
        // Without DO_NOT_REAP_CHILD the destructor could not wait for the process. Only stderr is
        // piped, since wait_listening() reads the log there.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                               G_SPAWN_SEARCH_PATH |
                                                               G_SPAWN_STDOUT_TO_DEV_NULL),
                                      nullptr, nullptr, &pid_, nullptr, nullptr, &err_, &error)) {
            why_ = std::string("cannot run prometheus-node-exporter (scripts/deps.sh "
                               "installs it): ") +
                   error->message;
            g_error_free(error);
            pid_ = -1;
        }
    }
    ~NodeExporter() {
        // The test for a positive pid is essential: kill() with -1 would signal every process that
        // the test may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) {
            close(err_);
        }
    }
    // Waits (at most 20 s) for its log line that it listens; "" once it
    // does, else why not.
    std::string wait_listening() {
        if (pid_ <= 0) {
            return why_;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string log;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling for at most one second at a time lets the loop look at the deadline even
            // when the exporter logs nothing. A closed pipe also wakes poll(); read() then returns
            // 0, which means that the exporter has ended.
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) {
                char buffer[4096];
                const ssize_t n = read(err_, buffer, sizeof buffer);
                if (n <= 0) {
                    return "the exporter ended: " + log;
                }
                // The log is collected so that the phrase is found even when two reads split it,
                // and so that a failure can show all of it.
                log.append(buffer, static_cast<std::size_t>(n));
                if (log.find("Listening on") != std::string::npos) {
                    return "";
                }
            }
        }
        return "the exporter did not listen within 20 s: " + log;
    }

private:
    GPid pid_ = -1;
    int err_ = -1;
    std::string why_;
};

TEST_F(Metrics, ANodeExporterServesEveryCertificateSample) {
    const std::string folder = kInputs + "/collector";
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    Result run = certstore({"check", "--metrics-file", folder + "/certstore.prom"});
    ASSERT_EQ(run.status, 3) << run;

    const int port = free_port();
    ASSERT_GT(port, 0);
    NodeExporter exporter(folder, port);
    const std::string why = exporter.wait_listening();
    ASSERT_EQ(why, "");
    const std::vector<std::string> served = lines(http_get(port, "/metrics"));
    for (const std::string &sample : kSamples) {
        // The exporter writes numbers in its own form (4.102444799e+09).
        const std::string::size_type space = sample.rfind(' ');
        const std::string series = sample.substr(0, space + 1);
        const double value = std::stod(sample.substr(space + 1));
        bool found = false;
        for (const std::string &line : served) {
            // The series keeps its trailing space, so the full name and label set must match. Only
            // then is the rest parsed, as std::stod() would throw on a comment line. Both forms of
            // 4102444799 give the same double, so the exact comparison holds.
            if (line.rfind(series, 0) == 0 && std::stod(line.substr(series.size())) == value) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << sample;
    }
    // The exporter sets this gauge to 1 when it cannot read or parse a file of the folder.
    EXPECT_THAT(served, ::testing::Contains("node_textfile_scrape_error 0"));
}

}  // namespace
