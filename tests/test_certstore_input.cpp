// SPDX-License-Identifier: MIT
// End-to-end tests of certstore against input that lies: ids made to break
// out of a mend line, records edited to contradict their certificate,
// registry entries that name the store's own files, certificates whose
// values no record can keep, input files at the size limit, and a device
// without a store.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/terminal_text.h"

#include "cert_util.h"

#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace certtest;

// A store made by init, with the certificate file CERT.pem among the inputs.
class Input : public Certstore {
protected:
    // Also called by test bodies after wipe_store(), to give each case a fresh store, so nothing
    // here may count on being the first call of the test.
    void SetUp() override {
        kept_.make("init", [&] { Certstore::SetUp(); });
        // The CN "mended" is a marker: the mend-line test reads it back from the record to prove
        // that this very certificate was installed by the mend.
        write_pem("CERT", make_cert(with_serial(77, "mended")).pem);
    }
    KeptStores kept_;
};

// The findings of check --json: kind, id and mend of each, and the status.
struct Finding {
    // check_json() fills these by position and they are all strings, so a changed order here would
    // still compile and put values under the wrong names.
    std::string kind, id, file, message, mend;
};
struct Checked {
    Result run;
    std::vector<Finding> findings;
};

// Output that is no JSON object adds a failure and returns with no findings, so a caller has to
// assert on the number or the kinds of findings before it indexes them. The exit status is left to
// the caller, since a damaged store is expected to give 3.
Checked check_json() {
    Checked checked;
    checked.run = certstore({"check", "--json"});
    Parser parser = parse_json(checked.run.out);
    // The root belongs to the parser, which therefore has to live until the loop below has copied
    // the values out.
    JsonNode *root = json_parser_get_root(parser.get());
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
        ADD_FAILURE() << checked.run;
        return checked;
    }
    JsonArray *findings = json_object_get_array_member(json_node_get_object(root), "findings");
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        JsonObject *f = json_array_get_object_element(findings, i);
        checked.findings.push_back({member(f, "kind"), member(f, "id"), member(f, "file"),
                                    member(f, "message"), member(f, "mend")});
    }
    return checked;
}

// Keeps the order and the duplicates of the report, so that ElementsAre also fails on a finding
// too many or one out of place.
std::vector<std::string> kinds(const Checked &checked) {
    std::vector<std::string> out;
    for (const Finding &f : checked.findings) {
        out.push_back(f.kind);
    }
    return out;
}

// ---- mend lines ---------------------------------------------------------------------

// A folder for PATH that holds nothing but certstore (a script that counts
// its runs in runs_file(), then runs the tool), so that a mend line can run no
// other program by name.
// Made where used: kInputs belongs to another file, which may be
// initialised after this one (then a path built here at start-up would
// lose its folder and land in the host's /bin).
std::string bin_dir() { return kInputs + "/bin"; }
std::string runs_file() { return kInputs + "/runs"; }
const std::string kCanary = "/etc/canary";

// Within single quotes a shell takes every character as it is but the quote itself. So each quote
// closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b', and an empty
// word becomes ''.
std::string posix_quoted(const std::string &word) {
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// An ASSERT that fails here returns from this function only; the test that called it goes on.
void make_bin() {
    ASSERT_EQ(g_mkdir_with_parents(bin_dir().c_str(), 0755), 0);
    // The x is written before the tool starts, so a run that fails is counted too. The exec makes
    // the tool's exit status that of the script.
    std::string script = "#!/bin/sh\nprintf x >> " + runs_file() + "\nexec";
    // The tool's command may be several words; each is quoted by itself, and "$@" then hands on
    // the mend's arguments unsplit, spaces and newlines included.
    for (const std::string &word : tool_argv(kCertstore)) {
        script += " " + posix_quoted(word);
    }
    write_file(bin_dir() + "/certstore", script + " \"$@\"\n");
    ASSERT_EQ(chmod((bin_dir() + "/certstore").c_str(), 0755), 0);
}

// Runs line in shell (by its full path) in kInputs, with bin_dir() as the PATH.
Result run_in_shell(const std::string &shell, const std::string &line) {
    // This is the whole environment of the shell: nothing of the test's own environment reaches
    // the line.
    const std::string path = "PATH=" + bin_dir();
    gchar *argv[] = {const_cast<gchar *>(shell.c_str()), const_cast<gchar *>("-c"),
                     const_cast<gchar *>(line.c_str()), nullptr};
    gchar *envp[] = {const_cast<gchar *>(path.c_str()), nullptr};
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = -1;
    Result run;
    GError *error = nullptr;
    // The spawn does not search the PATH for the shell, hence the full path. On failure out and
    // err stay null, so only the error needs freeing.
    if (!g_spawn_sync(kInputs.c_str(), argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &status, &error)) {
        ADD_FAILURE() << shell << ": " << error->message;
        g_error_free(error);
        return run;
    }
    run.out = out;
    run.err = err;
    // A shell ended by a signal gives 128 plus its number, as shells report it themselves:
    // SIGKILL, 9, becomes 137. It can thus not pass for a success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    g_free(out);
    g_free(err);
    return run;
}

TEST_F(Input, MendLinesRunInAShellMendTheStoreAndRunNothingElse) {
    // Named by its full path because the PATH of the line holds nothing but certstore: a bare
    // touch would not be found, and the canary would stay away even if an id broke out of its
    // quotes.
    const std::string touch = "/usr/bin/touch " + kCanary;
    // Quotes, command substitution, control bytes, a C1 control in UTF-8, bytes that are not
    // UTF-8, words that look like options, and characters that shells expand. The literal is split
    // before 2J because the 2 would otherwise be read as a further digit of the hex escape.
    const std::vector<std::string> ids = {
        "x'$(" + touch + ")'",
        "`" + touch + "`",
        "a\"b; " + touch + "; \"c",
        "$(" + touch + ")",
        "'",
        "line\nbreak",
        "esc\x1b[31mred",
        "tab\there",
        "del\x7f",
        "c1\xc2\x9b"
        "2J",
        "bad\xff\xfe utf8",
        "back\\slash\\x41\\'",
        "-leading-dash",
        "--",
        "two  spaces ",
        "glob*?[a]~",
        "$HOME!!",
        "plain",
        "\xc3\xa9t\xc3\xa9",
    };
    for (const std::string &id : ids) {
        for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
            SCOPED_TRACE(printable_id(id) + " in " + shell);
            // A mend that worked leaves the id installed, so each shell needs the damage made
            // anew.
            wipe_store();
            SetUp();
            make_bin();
            // An entry without its record or its file: its mend installs
            // the certificate again under the id.
            ASSERT_EQ(cert_util_add_cert_to_cnf(id.c_str(), "ghost.pem"), 0);
            const Checked before = check_json();
            // The entry lacks both its record and its file, which makes two findings; the mend
            // under test is that of the second.
            ASSERT_EQ(before.findings.size(), 2u) << before.run;
            const Finding &missing = before.findings[1];
            ASSERT_EQ(missing.kind, "missing-file");
            if (g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr)) {
                EXPECT_EQ(missing.id, id);  // else U+FFFD stands in JSON for a bad byte
            }
            // The text form gives the same mend, and nothing a terminal
            // acts on.
            const Result text = certstore({"check"});
            EXPECT_TRUE(terminal_safe(text.out)) << text;
            EXPECT_THAT(text.out, HasSubstr("; mend: " + missing.mend + "\n")) << text;
            // A sh that lacks the $'...' form would take the dollar sign as part of the id. Only
            // the run is skipped: the checks of the text above hold for this mend as well.
            if (shell == "/bin/sh" && missing.mend.find("$'") != std::string::npos) {
                continue;  // bash's form, as certstore(1) says
            }
            // The count has to start from nothing, or runs of an earlier turn would add to the
            // "xx" expected below. On the first turn there is no file yet, and the failure of
            // unlink does not matter.
            unlink(runs_file().c_str());
            const Result mended = run_in_shell(shell, missing.mend);
            EXPECT_EQ(mended.status, 0) << missing.mend << "\n" << mended;
            // The remove and the install ran, and nothing else.
            EXPECT_EQ(read_file(runs_file()), "xx") << missing.mend;
            EXPECT_FALSE(read_file(kCanary).has_value()) << missing.mend;
            const Checked after = check_json();
            EXPECT_EQ(after.run.status, 0) << missing.mend << "\n" << after.run;
            // The record is looked up under the raw id, so this also shows that the id came
            // through the shell byte for byte.
            EXPECT_EQ(stored_record(id)["s_CN"], "mended") << missing.mend;
        }
    }
}

// ---- records that contradict their certificate ------------------------------------

// Sets key of the one record in the properties file to value.
void edit_value(const std::string &key, const std::string &value) {
    std::string text = read_file(kProperties).value();
    // The newline before the key and the equals sign after it tie the match to a whole key: "key"
    // finds neither "key_len=" nor a longer name that ends in it. The first match is taken, hence
    // the need for a single record.
    const std::string::size_type at = text.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    // Skips the newline, the key and the equals sign: for "key" that is 3 + 2 = 5 characters past
    // the match. An empty value puts start on the line's end, and the replace becomes an insert.
    const std::string::size_type start = at + key.size() + 2;
    text.replace(start, text.find('\n', start) - start, value);
    write_file(kProperties, text);
}

TEST_F(Input, CheckHoldsEachRecordAgainstItsCertificateAndInstallItsFingerprint) {
    const std::string file = cert_file("web", with_serial(0x51, "web.example"));
    // Each value has to differ from what the certificate yields, or check would report nothing for
    // it. The empty ones stand for a value that the certificate has and the record has lost.
    const struct {
        const char *key;
        std::string value;
    } edits[] = {
        {"serial_no", "0BAD"},
        {"version", "1"},
        {"sign_algorithm", "md5WithRSAEncryption"},
        {"key", "AAAA"},
        {"key_len", "4096"},
        {"key_algorithm", "rsaEncryption"},
        {"s_CN", "bank.example"},
        {"s_O", ""},
        {"i_CN", "Other CA"},
        {"not_before", "2020-01-01T00:00:00Z"},
        {"not_after", "2199-01-01T00:00:00Z"},
        {"signature", "00:01"},
        {"key_usage", "Certificate Sign"},
        {"ext_key_usage", ""},
    };
    for (const auto &edit : edits) {
        SCOPED_TRACE(edit.key);
        wipe_store();
        SetUp();
        install("web", file);
        edit_value(edit.key, edit.value);
        const Checked checked = check_json();
        EXPECT_EQ(checked.run.status, 3) << checked.run;
        // One edited key gives exactly one finding, and no other kind beside it.
        ASSERT_THAT(kinds(checked), ElementsAre("record-mismatch")) << checked.run;
        EXPECT_EQ(checked.findings[0].id, "web");
        EXPECT_EQ(checked.findings[0].file, kStore + "/web.pem");
        EXPECT_THAT(checked.findings[0].message, HasSubstr(std::string("in ") + edit.key));
        // Whatever the record now says, its certificate is installed.
        const Result again = certstore({"install", "again", file});
        EXPECT_EQ(again.status, 8) << again;
        EXPECT_EQ(again.err, "certstore: install 'again': This certificate is already "
                             "installed as 'web'\n");
        // The refused install must not have left an entry behind.
        EXPECT_EQ(registered("again"), "");
    }
    // Several keys edited: each is named.
    edit_value("serial_no", "0BAD");
    edit_value("s_CN", "x");
    EXPECT_THAT(check_json().findings[0].message, HasSubstr("in serial_no, s_CN, ext_key_usage"));
}

// ---- the store's own files ------------------------------------------------------------

TEST_F(Input, AnEntryNamingAStoreFileIsDamageAndRemoveKeepsTheFile) {
    const std::string ca_list = cert_util_get_install_ca_certificates_full();
    // The list has to exist with known contents, as the loop reads it before and after the remove.
    write_file(ca_list, "ca.pem\n");
    install("web", cert_file("web", with_serial(0x52, "web")));
    // The first two cases reach the registry by a bare file name and by kRegistry; both have to be
    // recognised as the same file.
    const struct {
        std::string name;
        std::string path;
    } cases[] = {
        {"certificates.conf", kRegistry},
        {kRegistry, kRegistry},
        {"install_ca_certificates", ca_list},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string registry = read_file(kRegistry).value();
        std::string with_entry = registry;
        // Goes in right after the first line, the group's header, so that the entry belongs to
        // that group and comes before the one of "web".
        with_entry.insert(with_entry.find("\n") + 1, "x=" + c.name + "\n");
        write_file(kRegistry, with_entry);
        // Read after the entry was added: where c.path is the registry, these contents include the
        // x line.
        const std::string contents = read_file(c.path).value();
        const Checked checked = check_json();
        EXPECT_EQ(checked.run.status, 3) << checked.run;
        EXPECT_THAT(kinds(checked), ElementsAre("missing-properties", "store-file"));
        EXPECT_EQ(checked.findings[1].file, c.path);
        EXPECT_EQ(checked.findings[1].mend, "certstore remove x");

        const Result removed = certstore({"remove", "x"});
        EXPECT_EQ(removed.status, 0) << removed;
        EXPECT_THAT(removed.err, HasSubstr("kept '" + c.path +
                                           "': it is a file of the "
                                           "store itself"));
        // For the registry the remove takes out the x line and must give back the earlier bytes
        // exactly; the CA list must not change at all.
        EXPECT_EQ(read_file(c.path), c.path == kRegistry ? registry : contents);
        // The store is not made anew between the cases, so each turn relies on the remove having
        // left it sound.
        EXPECT_EQ(certstore({"check"}).status, 0);
        EXPECT_EQ(registered("web"), "web.pem");
    }
}

// ---- certificates that no record can keep ---------------------------------------------

// A certificate made from recipe, then changed by change and signed again.
std::string changed_cert(const std::string &name, const std::function<void(X509 *)> &change) {
    Made made = make_cert(with_serial(0x60, "web.example"));
    // The change has to come before the signing, since the signature covers the names and dates
    // that it alters.
    change(made.cert.get());
    return write_pem(name, sign_to_pem(made.cert.get(), made.key.get()));
}

void set_entry(X509_NAME *name, int nid, const std::string &value) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at >= 0) {
        // Deleting an entry only takes it out of the name and hands it to the caller, who has to
        // free it.
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, at));
    }
    // The length is passed explicitly because -1 would measure the value with strlen and cut it at
    // the NUL byte that the cases are about.
    ASSERT_EQ(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char *>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              1);
}

void set_time(X509 *cert, bool not_before, const char *text) {
    // The set1 calls below copy the time, so this one stays ours to free.
    std::unique_ptr<ASN1_TIME, certutil::FnDeleter<ASN1_TIME_free>> time(ASN1_TIME_new());
    // Stores the text without parsing it, which is what lets an impossible date in. The type must
    // then be set by hand, to the form with a four-digit year.
    ASSERT_EQ(ASN1_STRING_set(time.get(), text, -1), 1);
    time->type = V_ASN1_GENERALIZEDTIME;
    ASSERT_EQ(not_before ? X509_set1_notBefore(cert, time.get())
                         : X509_set1_notAfter(cert, time.get()),
              1);
}

TEST_F(Input, InstallRefusesACertificateThatCheckWouldCallDamage) {
    // The lengths are given because a string built from the bare literal would end at the NUL: 8 +
    // 1 + 2 = 11 bytes here, and 8 + 1 + 9 = 18 in the next.
    const std::string nul_cn("web.exam\0le", 11);
    const std::string bank("bank.com\0.evil.net", 18);
    // Of the two dates, 20241301000000Z has a month 13, and 2099123123595Z has only one digit for
    // its seconds.
    const struct {
        const char *name;
        std::function<void(X509 *)> change;
        std::string message;
    } cases[] = {
        {"NUL in the issuer CN",
         [&](X509 *x) { set_entry(X509_get_issuer_name(x), NID_commonName, nul_cn); },
         "its issuer attribute CN holds a NUL byte ('web.exam\\x00le')"},
        {"NUL in the subject CN",
         [&](X509 *x) { set_entry(X509_get_subject_name(x), NID_commonName, bank); },
         "its subject attribute CN holds a NUL byte ('bank.com\\x00.evil.net')"},
        {"NUL in the subject O",
         [&](X509 *x) { set_entry(X509_get_subject_name(x), NID_organizationName, bank); },
         "its subject attribute O holds a NUL byte"},
        {"notBefore that does not parse", [](X509 *x) { set_time(x, true, "20241301000000Z"); },
         "its notBefore date does not parse"},
        {"notAfter that does not parse", [](X509 *x) { set_time(x, false, "2099123123595Z"); },
         "its notAfter date does not parse"},
    };
    // Taken once for all cases: a refused install may change nothing, so the store needs no reset
    // between them.
    const Snapshot before = snapshot();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = changed_cert("unfit", c.change);
        const Result run = certstore({"install", "unfit", file});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr("certstore: install 'unfit': '" + file +
                                       "' is refused: " + c.message))
            << run;
        EXPECT_EQ(snapshot(), before);
    }
    // A sound certificate from the same maker installs and checks clean.
    const std::string sound = changed_cert("sound", [](X509 *) {});
    ASSERT_EQ(certstore({"install", "sound", sound}).status, 0);
    EXPECT_EQ(certstore({"check"}).status, 0);
}

// ---- the size limit of an input file ------------------------------------------------------

TEST_F(Input, AnInputFileOfExactlyOneMebibyteIsTakenOneByteMoreIsNot) {
    const std::string pem = make_cert(with_serial(0x70, "big")).pem;
    const std::size_t limit = 1024 * 1024;
    const struct {
        std::size_t size;
        int status;
    } cases[] = {{limit, 0}, {limit + 1, 1}};
    // The order matters: the accepted size comes first and installs "big", and the refused one
    // then tries the same id.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Newlines after the PEM block pad the file to the exact size without touching the
        // certificate. The subtraction is unsigned, so the PEM has to be shorter than the limit.
        const std::string file = write_pem("big", pem + std::string(c.size - pem.size(), '\n'));
        const Result run = certstore({"install", "big", file});
        EXPECT_EQ(run.status, c.status) << run;
        if (c.status != 0) {
            // The id and the certificate are installed by now, so the status alone would not show
            // that the size was the reason.
            EXPECT_THAT(run.err, HasSubstr("'" + file + "' is larger than 1 MiB (1048577 bytes)"));
        }
    }
    EXPECT_EQ(stored_record("big")["s_CN"], "big");
}

// ---- a device without a store ---------------------------------------------------------------

TEST_F(Input, EveryCommandWithoutAStoreSaysHowToCreateIt) {
    // A certificate that exists, so that install cannot fail for want of its input instead of the
    // store.
    const std::string file = kInputs + "/CERT.pem";
    const std::string hint = "certstore: run 'certstore init' to create the store\n";
    wipe_store();
    // No "web" exists either, yet the missing store has to be reported first, with status 1 and
    // not the 4 of an unknown id.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list"},
                                               {"list", "--json"},
                                               {"show", "web"},
                                               {"install", "web", file},
                                               {"remove", "web"},
                                               {"engine", "web"},
                                               {"check"},
                                               {"check", "--repair"},
                                               {"verify", "web"},
                                               {"export", "web"}}) {
        SCOPED_TRACE(args[0]);
        const Result run = certstore(args);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_THAT(run.err, HasSubstr("'/etc/certs/mgmt/")) << run;
        EXPECT_THAT(run.err, ::testing::EndsWith(hint)) << run;
    }
    // With a store in place the same show fails for the id alone, and the hint must be gone: it
    // belongs to a missing store, not to every failure.
    ASSERT_EQ(certstore({"init"}).status, 0);
    const Result unknown = certstore({"show", "web"});
    EXPECT_EQ(unknown.status, 4) << unknown;
    EXPECT_THAT(unknown.err, Not(HasSubstr("certstore init")));
}

}  // namespace
