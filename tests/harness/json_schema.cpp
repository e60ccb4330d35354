// SPDX-License-Identifier: MIT
// Validating certstore's --json outputs against its schema with Debian's
// validator, once per test executable for every output kept.
#include "harness/json_schema.h"

#include "fn_deleter.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace certtest {

// Collects the JSON documents that test runs of the tool print and checks them all against the
// schema in one go. keep_json_output() decides from the command line and the status whether an
// output counts, and stores it under a mutex. When the tests are over, the global environment
// takes the stored list and hands it to validate_json(), which writes the cases to a temporary
// file, runs the Python validator on it and reads back one verdict per case. Verdicts are matched
// to cases by position alone, so the order must be kept throughout.
const std::string kJsonSchema = CERTSTORE_JSON_SCHEMA;

namespace {

using certutil::FnDeleter;
using Chars = std::unique_ptr<gchar, FnDeleter<g_free>>;

// Debian's interpreter and its jsonschema module, whatever PATH says.
const char kPython[] = "/usr/bin/python3";
const std::string kValidator = CERTSTORE_JSON_VALIDATOR;

// The commands whose answer with --json is a document of the schema.
std::string answer_of(const std::vector<std::string> &args) {
    if (args.empty()) {
        return "";
    }
    if (args[0] == "crl") {
        return "crl-show";  // the one crl form that takes --json
    }
    for (const char *command : {"list", "show", "check", "verify", "apply"}) {
        if (args[0] == command) {
            return command;
        }
    }
    // cases_text() turns the empty answer into a JSON null.
    return "";
}

std::string cut(const std::string &text, std::size_t most) {
    // Counts bytes, and the dots come on top: with a limit of 80, a text of 81 bytes becomes 83.
    return text.size() <= most ? text : text.substr(0, most) + "...";
}

std::string command_line(const std::vector<std::string> &args) {
    std::string line = "certstore";
    for (const std::string &arg : args) {
        // Cut before escaping, so that the limit applies to the argument's own bytes and no escape
        // sequence is split. Escaping keeps newlines and other control bytes from breaking up the
        // failure message.
        Chars escaped(g_strescape(cut(arg, 80).c_str(), nullptr));
        line += std::string(" '") + escaped.get() + "'";
    }
    return line;
}

std::string cases_text(const std::vector<JsonCase> &cases) {
    std::unique_ptr<JsonBuilder, FnDeleter<g_object_unref>> builder(json_builder_new());
    JsonBuilder *b = builder.get();
    json_builder_begin_array(b);
    for (const JsonCase &c : cases) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "answer");
        if (c.answer.empty()) {
            json_builder_add_null_value(b);
        } else {
            json_builder_add_string_value(b, c.answer.c_str());
        }
        json_builder_set_member_name(b, "failure");
        json_builder_add_boolean_value(b, c.failure);
        // Base64, so that any bytes the tool printed reach the validator.
        Chars document(g_base64_encode(reinterpret_cast<const guchar *>(c.document.data()),
                                       c.document.size()));
        json_builder_set_member_name(b, "document");
        json_builder_add_string_value(b, document.get());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    // The builder hands over a reference of its own to the root, which is why it gets an owner
    // here.
    std::unique_ptr<JsonNode, FnDeleter<json_node_unref>> root(json_builder_get_root(b));
    Chars text(json_to_string(root.get(), FALSE));
    return text.get();
}

std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Without a newline, rfind() gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned. "a\nb\n" gives "b".
    return text.substr(text.rfind('\n') + 1);
}

struct Kept {
    std::string command_line;
    int status;
    JsonCase json;
};

std::mutex g_mutex;
std::vector<Kept> g_kept;

// At the end of the executable: every kept output, in one validator run.
class JsonOutputCheck : public ::testing::Environment {
public:
    void TearDown() override {
        std::vector<Kept> kept;
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            // Swapped out under the lock, so that the lock is not held while the validator runs.
            kept.swap(g_kept);
        }
        if (kept.empty()) {
            return;
        }
        std::vector<JsonCase> cases;
        for (const Kept &k : kept) {
            cases.push_back(k.json);
        }
        const std::vector<std::optional<std::string>> verdicts = validate_json(cases);
        // Bounded by verdicts, not by kept: validate_json() returns an empty list after reporting
        // a failure of its own, and then there is nothing to match up.
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            if (verdicts[i]) {
                ADD_FAILURE() << kept[i].command_line << " (status " << kept[i].status
                              << ") printed a document that fails " << kJsonSchema << ": "
                              << *verdicts[i] << "\n--- stdout\n"
                              << cut(kept[i].json.document, 2000);
            }
        }
    }
};

::testing::Environment *const kJsonOutputCheck =
    ::testing::AddGlobalTestEnvironment(new JsonOutputCheck);

}  // namespace

// Returns one entry per case, in the same order: nullopt for a document that passes, otherwise the
// validator's reason. If the validation itself cannot be done, it adds a test failure and returns
// an empty list, which callers must tell apart from a list of passes.
std::vector<std::optional<std::string>> validate_json(const std::vector<JsonCase> &cases) {
    GError *error = nullptr;
    gchar *name = nullptr;
    const int fd = g_file_open_tmp("certstore-json-XXXXXX", &name, &error);
    if (fd < 0) {
        ADD_FAILURE() << "cannot keep the --json outputs for validation: " << error->message;
        g_error_free(error);
        return {};
    }
    const Chars path(name);
    const std::string text = cases_text(cases);
    // A short write counts as a failure, since the validator would otherwise read a truncated
    // list.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    gchar *out = nullptr;
    gchar *err = nullptr;
    int wait_status = 0;
    // With -I, Python ignores its environment variables and the user's own site directory, so the
    // result does not depend on who runs the tests.
    const char *argv[] = {kPython,    "-I",   kValidator.c_str(), kJsonSchema.c_str(),
                          path.get(), nullptr};
    const bool ran =
        written && g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT,
                                nullptr, nullptr, &out, &err, &wait_status, &error);
    // g_spawn_sync() returns only after the child has ended, so the file is no longer needed,
    // whatever the outcome.
    g_unlink(path.get());
    const Chars out_owner(out);
    const Chars err_owner(err);
    // Worked out before error is freed below. The middle case reads error only when the spawn was
    // tried and failed, which is when GLib sets it. In the last case, the final line of stderr is
    // where Python puts the exception of a traceback.
    const std::string why = !written ? "cannot write " + std::string(path.get())
                            : !ran   ? std::string(error->message)
                                     : last_line(err != nullptr ? err : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a validator
    // killed by a signal ends up here too.
    if (!ran || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        ADD_FAILURE() << "cannot validate the --json outputs with " << kPython
                      << " and python3-jsonschema: " << why;
        return {};
    }
    std::unique_ptr<JsonParser, FnDeleter<g_object_unref>> parser(json_parser_new());
    // The root belongs to the parser, as do the array and the strings taken from it, so the parser
    // has to live until the verdicts are copied.
    JsonNode *root = json_parser_load_from_data(parser.get(), out, -1, nullptr)
                         ? json_parser_get_root(parser.get())
                         : nullptr;
    JsonArray *verdicts =
        root != nullptr && JSON_NODE_HOLDS_ARRAY(root) ? json_node_get_array(root) : nullptr;
    if (verdicts == nullptr || json_array_get_length(verdicts) != cases.size()) {
        ADD_FAILURE() << "the validator's answer is not one verdict per document: " << out;
        return {};
    }
    std::vector<std::optional<std::string>> out_verdicts;
    for (guint i = 0; i < json_array_get_length(verdicts); ++i) {
        JsonNode *verdict = json_array_get_element(verdicts, i);
        out_verdicts.push_back(JSON_NODE_HOLDS_NULL(verdict)
                                   ? std::nullopt
                                   : std::optional<std::string>(json_node_get_string(verdict)));
    }
    return out_verdicts;
}

void keep_json_output(const std::vector<std::string> &whole, int status, const std::string &out) {
    // As the tool reads its command line: the global --root first, then the
    // command and the words after it.
    std::vector<std::string> args = whole;
    // "--root" takes the next word with it, "--root=DIR" is a single word. So "--root /x list
    // --json" becomes "list --json". The min() covers a command line that ends right after
    // "--root".
    if (!args.empty() && args[0] == "--root") {
        args.erase(args.begin(), args.begin() + std::min<std::size_t>(2, args.size()));
    } else if (!args.empty() && args[0].compare(0, 7, "--root=") == 0) {
        args.erase(args.begin());
    }
    if (args.empty()) {
        return;
    }
    bool json = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Words after "--" are operands, so a "--json" there does not ask for JSON.
        if (arg == "--") {
            break;
        }
        if (arg == "--help") {
            return;  // the help, whatever else is asked
        }
        json = json || arg == "--json";
    }
    // Statuses below 0 or from 128 up are left out, so a run that gave 134 is not held to the
    // schema.
    if (!json || args[0] == "--help" || status < 0 || status >= 128) {
        return;
    }
    // Only 1, 4 and 8 mark the document as a failure; any other status that gets this far, such as
    // 0 or 2, leaves the flag false.
    const bool failure = status == 1 || status == 4 || status == 8;
    std::lock_guard<std::mutex> guard(g_mutex);
    g_kept.push_back({command_line(args), status, {answer_of(args), failure, out}});
}

}  // namespace certtest
