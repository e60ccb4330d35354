// SPDX-License-Identifier: MIT
// certstore's --json outputs against their schema (docs/certstore.schema.json):
// the schema is closed, so that a renamed or an extra member fails it, and a
// failure with --json prints one document of its own.
#include "harness/certstore_tool.h"
#include "harness/harness.h"
#include "harness/json_schema.h"
#include "harness/paths.h"

#include "cert_util.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace certtest;

// SetUp writes a valid CRL here, and one case of the failure table later overwrites it with a body
// that is no CRL.
const std::string kCrlFile = kCrlDir + "/crl.pem";

// The member at a JSON pointer of a parsed document ("" the root,
// "/findings/0"), or null.
JsonNode *at_pointer(JsonNode *node, const std::string &pointer) {
    // from stands on the slash before the current step. For "/findings/0" the first pass has from
    // 0 and next 9, giving "findings"; the second has from 9 and no next slash, giving "0", and
    // from then moves to the size, 11, which ends the loop. An empty pointer never enters it and
    // gives the root. The node returned still belongs to the document's tree.
    std::string::size_type from = 0;
    while (node != nullptr && from < pointer.size()) {
        const std::string::size_type next = pointer.find('/', from + 1);
        const std::string step = pointer.substr(
            from + 1, next == std::string::npos ? std::string::npos : next - from - 1);
        if (JSON_NODE_HOLDS_ARRAY(node)) {
            JsonArray *array = json_node_get_array(node);
            // A step into an array must be a number, since std::stoul throws on other text; an
            // index past the end gives null instead.
            const guint index = static_cast<guint>(std::stoul(step));
            node = index < json_array_get_length(array) ? json_array_get_element(array, index)
                                                        : nullptr;
        } else if (JSON_NODE_HOLDS_OBJECT(node)) {
            // A missing member gives null, which ends the loop and so becomes the result.
            node = json_object_get_member(json_node_get_object(node), step.c_str());
        } else {
            // A string, number, boolean or null has nothing below it, so a pointer that goes on
            // past one finds nothing.
            node = nullptr;
        }
        from = next == std::string::npos ? pointer.size() : next;
    }
    return node;
}

std::string text_of(JsonNode *root) {
    // json_to_string hands over a newly allocated string, which is freed here once its text is
    // copied into the result. TRUE asks for indented output, so the text differs in layout from a
    // compact document but not in content.
    std::unique_ptr<gchar, FnDeleter<g_free>> text(json_to_string(root, TRUE));
    return text.get();
}

// One change of a document: the member name of the object at pointer
// renamed to to, or (name empty) a member to added with value.
struct Mutation {
    // Must lead to an object, the one that holds the member; a pointer to the member itself is
    // refused by mutated().
    std::string pointer;
    std::string name;  // renamed; "" adds
    // Not read when set is true, where the member keeps its name.
    std::string to;
    std::string value = "\"x\"";  // JSON, for an added or a set member
    // Looked at before name's emptiness, so with set true name is the member to overwrite and
    // nothing is added or renamed.
    bool set = false;             // name's value replaced by value
};

// Works on a tree parsed afresh for each call, so many mutations can start from the same document
// without seeing each other's changes.
std::string mutated(const std::string &document, const Mutation &m) {
    Parser parser = parse_json(document);
    JsonNode *root = json_parser_get_root(parser.get());
    JsonNode *node = at_pointer(root, m.pointer);
    if (node == nullptr || !JSON_NODE_HOLDS_OBJECT(node)) {
        // A pointer that misses is an error in the test's table. It is recorded without stopping,
        // and the document comes back as it was, so the remaining cases are still judged.
        ADD_FAILURE() << "no object at '" << m.pointer << "' in\n" << document;
        return document;
    }
    JsonObject *object = json_node_get_object(node);
    Parser value = parse_json(m.value);
    if (m.set || m.name.empty()) {
        // json_object_set_member takes ownership of the node it is given, while the parsed value's
        // root belongs to its parser; the copy keeps the two from freeing the same node.
        json_object_set_member(object, (m.set ? m.name : m.to).c_str(),
                               json_node_copy(json_parser_get_root(value.get())));
    } else {
        if (!json_object_has_member(object, m.name.c_str())) {
            ADD_FAILURE() << "no member '" << m.name << "' at '" << m.pointer << "'";
        }
        // The copy has to come before the removal, which releases the object's own node. For i_CN
        // renamed to issuer, the value is copied, i_CN is dropped, and issuer takes the copy over.
        JsonNode *kept = json_node_copy(json_object_get_member(object, m.name.c_str()));
        json_object_remove_member(object, m.name.c_str());
        json_object_set_member(object, m.to.c_str(), kept);
    }
    return text_of(root);
}

// A store with a CA, a leaf it issued and its CRL, and an entry without a
// record: every output has members of every kind.
class Outputs : public Certstore {
protected:
    void SetUp() override {
        Certstore::SetUp();
        // The CA comes first because both the leaf and the CRL are made from it.
        ca_ = make_cert(ca_recipe("Example Root CA"));
        install("root-ca", write_pem("root-ca", ca_.pem), true);
        CertRecipe leaf = leaf_recipe(0x2001, "web.example.net");
        leaf.alt_names = "DNS:web.example.net";
        install("web", write_pem("web", make_cert(leaf, &ca_).pem));
        // The CRL is made with 0x2002 and the leaf with 0x2001; the tests count on verify of web
        // ending with 0 while this CRL is in place.
        write_file(kCrlFile, make_crl(ca_, {0x2002}, 3));
        // Runs last, when the CA and the CRL are both in place. A fatal failure in SetUp keeps the
        // test's body from running on a half-made store.
        ASSERT_EQ(certstore({"rehash"}).status, 0);
    }

    // The answer of a run that must succeed (or verify's 5).
    std::string answer(const std::vector<std::string> &args, int status = 0) {
        const Result run = certstore(args);
        // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that
        // returns a value; the output is returned even when the status is wrong.
        EXPECT_EQ(run.status, status) << run;
        return run.out;
    }

    Made ca_;
};

// The names of an object's members.
std::vector<std::string> member_names(JsonObject *object) {
    std::vector<std::string> names;
    GList *members = json_object_get_members(object);
    for (GList *l = members; l != nullptr; l = l->next) {
        names.emplace_back(static_cast<const char *>(l->data));
    }
    // The list cells belong to the caller but the strings to the object, so only the cells are
    // freed. The names were copied above and stay valid if the object changes.
    g_list_free(members);
    return names;
}

// Checks every schema below node that names members: it allows no other
// and requires each.  Counts them in *closed.
void expect_closed(JsonNode *node, const std::string &where, std::size_t *closed) {
    // Lists of schemas are walked element by element, the index becoming part of the path that a
    // failure shows.
    if (JSON_NODE_HOLDS_ARRAY(node)) {
        JsonArray *array = json_node_get_array(node);
        for (guint i = 0; i < json_array_get_length(array); ++i) {
            expect_closed(json_array_get_element(array, i), where + "/" + std::to_string(i),
                          closed);
        }
        return;
    }
    if (!JSON_NODE_HOLDS_OBJECT(node)) {
        return;
    }
    JsonObject *object = json_node_get_object(node);
    // Either sign is enough, so a schema that lists properties but leaves out its type is still
    // held to the rules.
    if (member(object, "type") == "object" || json_object_has_member(object, "properties")) {
        SCOPED_TRACE(where);
        // Counted before the checks, so the total says how many object schemas the walk reached,
        // not how many passed.
        ++*closed;
        EXPECT_EQ(member(object, "additionalProperties"), "false");
        JsonObject *properties = json_object_get_object_member(object, "properties");
        JsonArray *array = json_object_get_array_member(object, "required");
        // A fatal failure leaves only this call: the schemas below this one are skipped, while the
        // callers go on with its siblings.
        ASSERT_TRUE(properties != nullptr && array != nullptr);
        std::set<std::string> required;
        for (guint i = 0; i < json_array_get_length(array); ++i) {
            required.insert(json_array_get_string_element(array, i));
        }
        const std::vector<std::string> named = member_names(properties);
        // Compared as sets, so order is free, but equality works both ways: an optional member
        // fails as much as a required one that is not described. An output with no value for a
        // member must therefore still print the member.
        EXPECT_EQ(required, std::set<std::string>(named.begin(), named.end()));
    }
    for (const std::string &name : member_names(object)) {
        JsonNode *value = json_object_get_member(object, name.c_str());
        // The keys of these maps are free names, not schema keywords. The show document has a
        // member called properties, for example; walking its map as a schema would take that name
        // for the keyword and check the map itself as an object schema.
        if ((name == "properties" || name == "$defs") && JSON_NODE_HOLDS_OBJECT(value)) {
            // A map of names to schemas, no schema itself.
            JsonObject *map = json_node_get_object(value);
            for (const std::string &key : member_names(map)) {
                expect_closed(json_object_get_member(map, key.c_str()),
                              where + "/" + name + "/" + key, closed);
            }
        } else {
            // Values that are not schemas pass through here too, and end at the scalar check.
            expect_closed(value, where + "/" + name, closed);
        }
    }
}

TEST_F(Outputs, EveryObjectOfTheSchemaIsClosed) {
    const std::optional<std::string> text = read_file(kJsonSchema);
    ASSERT_TRUE(text.has_value()) << kJsonSchema;
    Parser parser = parse_json(*text);
    // Tested against a lower bound at the end, since a walk that reached no object schema would
    // otherwise pass without checking anything.
    std::size_t closed = 0;
    expect_closed(json_parser_get_root(parser.get()), "", &closed);
    // At least list-row, show, properties (twice), check, check-finding,
    // verify, verify-link, verify-error, crl, failure and its error.
    EXPECT_GE(closed, 12u);
}

TEST_F(Outputs, ARenamedOrAnExtraMemberFailsTheSchema) {
    // Adds a third registered id beside root-ca and web, which gives the list its row "/2", and
    // gives check a finding for the "/findings/0" cases to change.
    ASSERT_EQ(cert_util_add_cert_to_cnf("ghost", "ghost.pem"), 0);
    const std::string list = answer({"list", "--json"});
    const std::string show = answer({"show", "web", "--json"});
    const std::string show_pem = answer({"show", "web", "--pem", "--json"});
    const std::string check = answer({"check", "--json"}, 3);
    const std::string verify = answer({"verify", "web", "--json"});
    // At this date the verification fails, which fills the error object that the "/error" cases of
    // verify need. The run above supplies the good chain, whose second link is "/chain/1".
    const std::string invalid = answer({"verify", "web", "--at", "2000-06-01", "--json"}, 5);
    const std::string crls = answer({"crl", "show", "--json"});
    const std::string failure = answer({"show", "nobody", "--json"}, 4);
    const struct {
        const char *what;
        // A reference to one of the strings above, which outlive the table.
        const std::string &document;
        const char *answer;
        // Filled by position: {"/0", "i_CN", "issuer"} renames, {"/0", "", "extra"} adds extra
        // with the default "x", and five values ending in true replace what the named member
        // holds.
        Mutation mutation;
    } cases[] = {
        {"list: i_CN renamed", list, "list", {"/0", "i_CN", "issuer"}},
        {"list: file renamed", list, "list", {"/0", "file", "path"}},
        {"list: an extra member", list, "list", {"/0", "", "extra"}},
        {"list: a row without an id's member", list, "list", {"/2", "id", "name"}},
        {"show: a fingerprint renamed", show, "show", {"", "sha256_fingerprint", "fingerprint"}},
        {"show: an extra member", show, "show", {"", "", "subject"}},
        {"show: a property renamed", show, "show", {"/properties", "not_after", "notAfter"}},
        {"show: an extra property", show, "show", {"/properties", "", "i_SN"}},
        {"show --pem: pem renamed", show_pem, "show", {"/properties", "pem", "PEM"}},
        {"check: a count renamed", check, "check", {"", "certificates", "count"}},
        {"check: a finding's path renamed", check, "check", {"/findings/0", "path", "where"}},
        {"check: a finding's extra member", check, "check", {"/findings/0", "", "issuer"}},
        {"check: a kind that is none",
         check,
         "check",
         {"/findings/0", "kind", "", "\"no-such-kind\"", true}},
        {"verify: crl_checked renamed", verify, "verify", {"", "crl_checked", "crl"}},
        {"verify: a time without its pattern",
         verify,
         "verify",
         {"", "at", "", "\"2030-01-31 12:00:00\"", true}},
        {"verify: a relative path", verify, "verify", {"", "path", "", "\"web.pem\"", true}},
        {"verify: a link's subject_dn renamed",
         verify,
         "verify",
         {"/chain/1", "subject_dn", "subject_name"}},
        {"verify: a link's extra member", verify, "verify", {"/chain/1", "", "file"}},
        {"verify: the error's depth renamed", invalid, "verify", {"/error", "depth", "level"}},
        {"verify: the error's extra member", invalid, "verify", {"/error", "", "message"}},
        {"crl show: issuer_dn renamed", crls, "crl-show", {"/0", "issuer_dn", "issuer_name"}},
        {"crl show: an extra member", crls, "crl-show", {"/0", "", "id"}},
        {"crl show: a time without its pattern",
         crls,
         "crl-show",
         {"/0", "last_update", "", "\"yesterday\"", true}},
        {"failure: message renamed", failure, "show", {"/error", "message", "text"}},
        {"failure: an extra member", failure, "show", {"/error", "", "path"}},
        {"failure: a status of an answer", failure, "show", {"/error", "status", "", "5", true}},
        {"failure: a member beside error", failure, "show", {"", "", "status", "1"}},
    };
    // The documents as printed pass; each changed one fails.
    std::vector<JsonCase> judged = {{"list", false, list},     {"show", false, show},
                                    {"show", false, show_pem}, {"check", false, check},
                                    {"verify", false, verify}, {"verify", false, invalid},
                                    {"crl-show", false, crls}, {"show", true, failure}};
    // Printed again unchanged (as each changed one is printed), they pass too.
    for (std::size_t i = 0, printed = judged.size(); i < printed; ++i) {
        // The control for the changed documents: since a plain parse and print is accepted, a
        // rejection further down comes from the mutation. The loop's bound is taken beforehand
        // because judged grows inside it.
        Parser parser = parse_json(judged[i].document);
        judged.push_back(
            {judged[i].answer, judged[i].failure, text_of(json_parser_get_root(parser.get()))});
    }
    // The eight documents and their eight reprints make 16, so the verdict on cases[i] is at 16 +
    // i.
    const std::size_t originals = judged.size();
    for (const auto &c : cases) {
        judged.push_back({c.answer, true, mutated(c.document, c.mutation)});
    }
    // All documents go through one call, and verdicts are matched to them by position; nullopt
    // means the document was accepted.
    const std::vector<std::optional<std::string>> verdicts = validate_json(judged);
    ASSERT_EQ(verdicts.size(), judged.size());
    for (std::size_t i = 0; i < originals; ++i) {
        EXPECT_EQ(verdicts[i], std::nullopt) << judged[i].document;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(verdicts[originals + i], std::nullopt) << cases[i].what << ":\n"
                                                         << judged[originals + i].document;
    }
}

// With --json, a failure prints one document that names it, besides the
// message on stderr; an answer (verify's 5, check's 3) is no failure.
TEST_F(Outputs, AFailureWithJsonPrintsOneErrorDocument) {
    // An id with a file name but no properties, for the second case of the table.
    ASSERT_EQ(cert_util_add_cert_to_cnf("ghost", "ghost.pem"), 0);
    // Answers keep their own documents.
    EXPECT_THAT(certstore({"verify", "web", "--at", "2000-06-01", "--json"}).out,
                Not(::testing::HasSubstr("\"status\"")));
    // Verify's document has an error member of its own, which is why the check above looks for
    // "status" and only this one can look for "error".
    EXPECT_THAT(answer({"show", "web", "--json"}), Not(::testing::HasSubstr("\"error\"")));
    // Without --json a failure prints nothing on stdout; "--json" as an id is
    // no option.
    EXPECT_EQ(certstore({"show", "nobody"}).out, "");
    // After "--" the word is taken as an id, so this is a failure without JSON.
    EXPECT_EQ(certstore({"show", "--", "--json"}).out, "");
    // The table's last cases damage the store.
    const struct {
        const char *what;
        std::vector<std::string> args;
        // Runs just before the command. What it changes stays for the cases after it, so a case
        // that needs a whole store must stand before the damaging ones.
        std::function<void()> prepare;
        int status;
        // Empty where the wording is not fixed here; the message must still agree with stderr.
        std::string message;
        // "(null)" is the text expected from member() when the failure concerns no id; file
        // follows the same rule.
        const char *id;
        const char *file;
    } cases[] = {
        {"an unknown id",
         {"show", "nobody", "--json"},
         [] {},
         4,
         "Unknown certificate reference 'nobody'",
         "nobody",
         "(null)"},
        {"an id registered without properties",
         {"show", "ghost", "--json"},
         [] {},
         1,
         "'ghost' is registered with file 'ghost.pem', but has no properties",
         "ghost",
         "ghost.pem"},
        {"verify of an unknown id",
         {"verify", "nobody", "--json"},
         [] {},
         4,
         "Unknown certificate reference 'nobody'",
         "nobody",
         "(null)"},
        {"a wrong command line",
         {"list", "--json", "--long"},
         [] {},
         1,
         "unknown option '--long' for list",
         "(null)",
         "(null)"},
        {"two outputs on stdout",
         {"check", "--json", "--metrics"},
         [] {},
         1,
         "--metrics and --json both take stdout",
         "(null)",
         "(null)"},
        {"a command without JSON",
         {"install", "x", "x.pem", "--json"},
         [] {},
         1,
         "unknown option '--json' for install",
         "(null)",
         "(null)"},
        {"an unknown command",
         {"lsit", "--json"},
         [] {},
         1,
         "unknown command 'lsit'",
         "(null)",
         "(null)"},
        {"--json in the command's place",
         {"--json"},
         [] {},
         1,
         "unknown command '--json'",
         "(null)",
         "(null)"},
        {"a CRL file that cannot be read",
         {"crl", "show", "--json"},
         [] { write_file(kCrlFile, "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"); },
         1,
         "",
         "(null)",
         "(null)"},
        {"no store",
         {"check", "--json"},
         [] { ASSERT_EQ(unlink(kRegistry.c_str()), 0); },
         1,
         "",
         "(null)",
         "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const Result run = certstore(c.args);
        EXPECT_EQ(run.status, c.status) << run;
        Parser parser = parse_json(run.out);
        JsonNode *root = json_parser_get_root(parser.get());
        // Fatal, because the lines below read from root; it also ends the cases that remain.
        ASSERT_TRUE(root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) << run;
        // Nothing may stand beside error, so a failure cannot carry part of an answer.
        EXPECT_EQ(json_object_get_size(json_node_get_object(root)), 1u) << run;
        JsonObject *error = json_object_get_object_member(json_node_get_object(root), "error");
        ASSERT_NE(error, nullptr) << run;
        EXPECT_EQ(json_object_get_int_member(error, "status"), c.status);
        // The message is stderr's first line.
        const std::string message = member(error, "message");
        // rfind from position 0 only tests the start of the text. The newline makes the message
        // fill the whole first line, as in "certstore: unknown command 'lsit'", while further
        // lines may follow.
        EXPECT_EQ(run.err.rfind("certstore: " + message + "\n", 0), 0u) << run;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(member(error, "id"), c.id);
        EXPECT_EQ(member(error, "file"), c.file);
    }
}

// The finding of a CA's name in the CA folder names that CA; path is the
// absolute path and the deprecated file its copy.
TEST_F(Outputs, CheckFindingsNameTheirCaAndTheirPath) {
    std::string name;
    for (const std::string &entry : list_dir(kCaDir)) {
        // Picks the hashed name under which OpenSSL looks up a CA: eight characters and ".0", ten
        // in all, as in "1a2b3c4d.0". The store has one CA, so one such name is expected.
        if (entry.size() == 10 && entry.compare(8, 2, ".0") == 0) {
            name = entry;
        }
    }
    // With an empty name the unlink below would be aimed at the folder itself.
    ASSERT_FALSE(name.empty());
    // Only the hashed name goes; root-ca stays registered, so check has a missing name to report.
    ASSERT_EQ(unlink((kCaDir + "/" + name).c_str()), 0);
    const Result run = certstore({"check", "--json"});
    ASSERT_EQ(run.status, 3) << run;
    Parser parser = parse_json(run.out);
    JsonArray *findings = json_object_get_array_member(
        json_node_get_object(json_parser_get_root(parser.get())), "findings");
    JsonObject *finding = nullptr;
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        JsonObject *f = json_array_get_object_element(findings, i);
        // Other kinds of finding are passed over, so the test does not depend on their number or
        // order.
        finding = member(f, "kind") == "ca-name-missing" ? f : finding;
    }
    ASSERT_NE(finding, nullptr) << run.out;
    EXPECT_EQ(member(finding, "id"), "root-ca");
    EXPECT_EQ(member(finding, "path"), kCaDir + "/" + name);
    EXPECT_EQ(member(finding, "file"), kCaDir + "/" + name);
}

}  // namespace
