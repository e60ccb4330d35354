// SPDX-License-Identifier: MIT
// The conventions of certstore's command line: help on one command, words
// that look like options, "-" for standard output, tables cut to a
// terminal, and the kinds of check as its help and the documents list them.
#include "harness/certstore_tool.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace certtest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- help ---------------------------------------------------------------------------

TEST(CertstoreHelp, HelpCommandGivesTheHelpOfOneCommand) {
    for (const char *command : {"install", "check", "crl", "export"}) {
        SCOPED_TRACE(command);
        const Result help = certstore({"help", command});
        EXPECT_EQ(help.status, 0) << help;
        EXPECT_EQ(help.out, certstore({command, "--help"}).out);
        EXPECT_THAT(help.out, HasSubstr(std::string("Usage: certstore ") + command));
    }
    EXPECT_EQ(certstore({"help"}).out, certstore({"--help"}).out);
    EXPECT_EQ(certstore({"help", "help"}).out, certstore({"--help"}).out);

    struct Wrong {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Wrong> wrong = {
        {{"help", "frobnicate"},
         "certstore: unknown command 'frobnicate'\nTry 'certstore --help'.\n"},
        {{"help", "list", "show"},
         "certstore: unexpected argument 'show' for help\nTry 'certstore --help'.\n"},
    };
    for (const Wrong &w : wrong) {
        const Result run = certstore(w.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, w.err);
        EXPECT_EQ(run.out, "");
    }
}

// Only words that begin with "--" are options; a word too many is named,
// and one that begins with a dash is told so.
TEST_F(Certstore, WrongWordsAreNamedInTheMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"check", "-q"},
         "certstore: unexpected argument '-q' for check (options begin with '--')\n"
         "Try 'certstore check --help'.\n"},
        {{"list", "all"},
         "certstore: unexpected argument 'all' for list\n"
         "Try 'certstore list --help'.\n"},
        {{"remove", "a", "-f"},
         "certstore: unexpected argument '-f' for remove (options begin with '--')\n"
         "Try 'certstore remove --help'.\n"},
        {{"check", "--quiet"},
         "certstore: unknown option '--quiet' for check\nTry 'certstore check --help'.\n"},
        {{"list", "--x\x1b"},
         "certstore: unknown option '--x\\x1b' for list\nTry 'certstore list --help'.\n"},
        {{"frob\x07"}, "certstore: unknown command 'frob\\x07'\nTry 'certstore --help'.\n"},
        {{"crl", "show", "-v"},
         "certstore: unexpected argument '-v' for crl show (options begin with '--')\n"
         "Try 'certstore crl --help'.\n"},
        {{"crl", "remove", "ca", "--json"},
         "certstore: option '--json' is for crl show only\nTry 'certstore crl --help'.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable_id(c.args.back()));
        const Result run = certstore(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // With --json among the words, the failure is a document as well.
        const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
        if (json) {
            EXPECT_THAT(run.out, HasSubstr("\"error\""));
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    // "-h" after a command is an argument too: here an id.
    const Result show = certstore({"show", "-h"});
    EXPECT_EQ(show.status, 4) << show;
    EXPECT_THAT(show.err, HasSubstr("'-h'"));
}

// ---- export --output - --------------------------------------------------------------

TEST_F(Certstore, ExportToDashIsStandardOutput) {
    install("web", cert_file("web", with_serial(0x31, "web")));
    const Result plain = certstore({"export", "web"});
    ASSERT_EQ(plain.status, 0) << plain;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string dash_here = std::string(cwd) + "/-";
    ASSERT_FALSE(exists(dash_here));

    const Result dash = certstore({"export", "web", "--output", "-"});
    EXPECT_EQ(dash.status, 0) << dash;
    EXPECT_EQ(dash.out, plain.out);
    EXPECT_EQ(certstore({"export", "--ca-bundle", "--output=-"}).status, 0);
    EXPECT_FALSE(exists(dash_here));
    // A file of that name is reached by a path.
    const std::string file = kInputs + "/-";
    const Result named = certstore({"export", "web", "--output", file});
    EXPECT_EQ(named.status, 0) << named;
    EXPECT_EQ(named.out, "");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), plain.out);
}

// ---- list on a terminal ---------------------------------------------------------------

// Runs the tool with its stdout on a pseudo-terminal of cols columns (0:
// the terminal tells no size), COLUMNS set to columns_env unless empty.
Result on_terminal(const std::vector<std::string> &args, unsigned short cols,
                   const std::string &columns_env = "") {
    Result run;
    int master = -1;
    int slave = -1;
    struct winsize size {};
    size.ws_col = cols;
    size.ws_row = cols == 0 ? 0 : 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return run;
    }
    std::vector<std::string> words = tool_argv(kCertstore);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(slave, STDOUT_FILENO);
        close(slave);
        close(master);
        if (columns_env.empty()) {
            unsetenv("COLUMNS");
        } else {
            setenv("COLUMNS", columns_env.c_str(), 1);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    char buffer[4096];
    ssize_t n;
    // The terminal's end gives EIO once the tool has closed its side.
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    // The terminal writes a line feed as CR LF.
    run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
    return run;
}

std::size_t widest_line(const std::string &text) {
    std::size_t widest = 0;
    for (const std::string &line : lines(text)) {
        widest = std::max(widest, static_cast<std::size_t>(g_utf8_strlen(line.c_str(), -1)));
    }
    return widest;
}

TEST_F(Certstore, ListCutsWideColumnsOnATerminalOnly) {
    const std::string long_id(5000, 'x');
    install(long_id, cert_file("long", with_serial(0x41, "long")));
    install("web", cert_file("web", with_serial(0x42, "web.example.net")));

    struct Case {
        unsigned short cols;
        const char *columns_env;
        std::size_t width;
    };
    for (const Case &c : {Case{100, "", 100}, Case{100, "60", 100}, Case{0, "120", 120},
                          Case{0, "", 80}, Case{0, "x", 80}}) {
        SCOPED_TRACE(std::to_string(c.cols) + " columns, COLUMNS=" + c.columns_env);
        const Result list = on_terminal({"list"}, c.cols, c.columns_env);
        ASSERT_EQ(list.status, 0) << list;
        EXPECT_LE(widest_line(list.out), c.width) << list.out;
        // The long id is cut, with a mark; the short values stay whole.
        EXPECT_THAT(list.out, HasSubstr("xxx\u2026"));
        EXPECT_THAT(list.out, Not(HasSubstr(long_id)));
        EXPECT_THAT(list.out, HasSubstr("web  "));
        EXPECT_THAT(list.out, HasSubstr("cert"));
        EXPECT_EQ(list.out.rfind("ID ", 0), 0u) << list.out;
    }
    // A table that fits is not touched.
    ASSERT_EQ(certstore({"remove", long_id}).status, 0);
    EXPECT_EQ(on_terminal({"list"}, 200).out, certstore({"list"}).out);
    install(long_id, cert_file("long", with_serial(0x41, "long")));

    // A pipe, and JSON on a terminal, get every value whole.
    const Result piped = certstore({"list"});
    EXPECT_THAT(piped.out, HasSubstr(long_id + "  "));
    EXPECT_THAT(piped.out, Not(HasSubstr("\u2026")));
    const Result json = on_terminal({"list", "--json"}, 60);
    EXPECT_THAT(json.out, HasSubstr("\"" + long_id + "\""));
}

// ---- the kinds of check -----------------------------------------------------------

std::string source_file(const std::string &name) {
    std::ifstream in(std::string(CERTUTIL_SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of from the line that begins with start up to the next line that
// begins with end.
std::string section(const std::string &text, const std::string &start, const std::string &end) {
    const std::string::size_type from = text.find("\n" + start);
    if (from == std::string::npos) {
        return "";
    }
    const std::string::size_type to = text.find("\n" + end, from + 1);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

using Kinds = std::map<std::string, std::string>;  // kind -> "damage" / "warning"

// check --help: "  KIND  what" under "Damage:" and "Warnings:".
Kinds help_kinds(const std::string &help) {
    Kinds kinds;
    std::string severity;
    const std::regex row("^  ([a-z]+(-[a-z]+)*)  .*");
    for (const std::string &line : lines(help)) {
        std::smatch m;
        if (line.size() >= 7 && line.compare(line.size() - 7, 7, "Damage:") == 0) {
            severity = "damage";
        } else if (line == "Warnings:") {
            severity = "warning";
        } else if (!severity.empty() && std::regex_match(line, m, row)) {
            kinds[m[1]] = severity;
        } else if (!severity.empty() && line.rfind("  ", 0) != 0) {
            severity.clear();
        }
    }
    return kinds;
}

// README's table of the health check: "| `KIND`, `KIND` | SEVERITY | ...".
Kinds readme_kinds(const std::string &readme) {
    Kinds kinds;
    const std::regex row("^\\| (`[a-z-]+`(, `[a-z-]+`)*) \\| (damage|warning) \\|.*");
    const std::regex name("`([a-z-]+)`");
    for (const std::string &line : lines(section(readme, "### The health check", "## "))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        const std::string names = m[1];
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
            kinds[(*it)[1]] = m[3];
        }
    }
    return kinds;
}

// certstore(1), section check: "*KIND*" or "*KIND* (warning)" alone on a
// line; those after "The warnings" are warnings.
Kinds manual_kinds(const std::string &manual) {
    Kinds kinds;
    const std::regex row("^\\*([a-z]+(-[a-z]+)*)\\*( \\(warning\\))?$");
    bool warnings = false;
    for (const std::string &line : lines(section(manual, "## check", "## verify"))) {
        std::smatch m;
        warnings = warnings || line.rfind("The warnings", 0) == 0;
        if (std::regex_match(line, m, row)) {
            kinds[m[1]] = warnings || m[3].matched ? "warning" : "damage";
        }
    }
    return kinds;
}

std::string listed(const Kinds &kinds) {
    std::string out;
    for (const auto &[kind, severity] : kinds) {
        out += kind + " (" + severity + ") ";
    }
    return out;
}

TEST(CertstoreCheckKinds, HelpReadmeAndManualListTheSameKinds) {
    const Kinds help = help_kinds(certstore({"check", "--help"}).out);
    const Kinds readme = readme_kinds(source_file("README.md"));
    const Kinds manual = manual_kinds(source_file("docs/certstore.1.scd"));
    // Kinds that the check makes, for a floor under all three lists.
    for (const char *kind :
         {"interrupted-transaction", "store-file", "record-mismatch", "temporary-look-alike",
          "ca-name-missing", "revoked", "crl-outdated", "expired"}) {
        EXPECT_EQ(help.count(kind), 1u) << kind;
    }
    EXPECT_EQ(listed(help), listed(readme)) << "check --help against README.md";
    EXPECT_EQ(listed(help), listed(manual)) << "check --help against certstore(1)";
}

}  // namespace
