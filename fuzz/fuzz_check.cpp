// SPDX-License-Identifier: MIT
// certstore check on arbitrary store files.  Without --repair nothing
// changes; the exit status and the JSON's "status" agree, and the text form
// gives the same status; no output holds a byte a terminal acts on; every
// mend line, read back through bash, names the finding's own id (or file,
// for an orphan file) and runs nothing.
//
// Input: NUL-separated fields: the registry's contents, the properties
// file's contents, then up to two pairs of a file name in the store folder
// and that file's contents.
#include "fuzz_tool.h"

#include "cert_util.h"

using namespace fuzzing;

namespace {

const char *status_name(int status) {
    return status == 0 ? "ok" : status == 2 ? "warnings" : status == 3 ? "damage" : "";
}

// The last word of a command (the id of a remove).
std::string last_word(const std::vector<std::string> &words) {
    return words.empty() ? std::string() : words.back();
}

void check_mend(JsonObject *finding) {
    const std::string mend = string_member(finding, "mend").value_or("");
    FUZZ_CHECK(terminal_safe(mend));
    const std::optional<std::string> id = string_member(finding, "id");
    const std::optional<std::string> path = string_member(finding, "path");
    FUZZ_CHECK(string_member(finding, "file") == path);  // deprecated: its copy
    const auto commands = mend_commands(mend);
    if (mend.rfind("certstore ", 0) != 0 && mend.rfind("rm -- ", 0) != 0) {
        return;  // a mend by hand, in words
    }
    if (!commands || commands->empty()) {
        fprintf(stderr, "mend: %s\n", mend.c_str());
    }
    FUZZ_CHECK(commands && !commands->empty());
    for (const std::vector<std::string> &words : *commands) {
        FUZZ_CHECK(words.size() >= 2);
        if (words[0] == "rm") {
            FUZZ_CHECK(words.size() == 3 && words[1] == "--" && path &&
                       json_form(words[2]) == *path);
        } else if (words[1] == "remove" || words[1] == "install") {
            FUZZ_CHECK(id.has_value());
            // install ID FILE: the id is the word before the file.
            const std::string named =
                words[1] == "install" ? words[words.size() - 2] : last_word(words);
            FUZZ_CHECK(json_form(named) == *id);
            FUZZ_CHECK(named.empty() || named[0] != '-' ||
                       words[words.size() - (words[1] == "install" ? 3 : 2)] == "--");
        } else {
            FUZZ_CHECK(words[1] == "check" && words.size() == 3 && words[2] == "--repair");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_store_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> fields = split(data, size, '\0', 6);
    scratch::wipe_store();
    scratch::make_store_dirs();
    scratch::write_file(cert_util_get_cert_conf_full(), fields[0]);
    if (fields.size() > 1) {
        scratch::write_file(cert_util_get_properties_conf_full(), fields[1]);
    }
    std::string folder = cert_util_get_store_path();
    folder += folder.back() == '/' ? "" : "/";
    for (size_t i = 2; i + 1 < fields.size(); i += 2) {
        const std::string &name = fields[i];
        if (!name.empty() && name.size() <= 200 && name != "." && name != ".." &&
            name.find('/') == std::string::npos) {
            scratch::write_file((folder + name).c_str(), fields[i + 1]);
        }
    }
    const Snapshot before = snapshot();

    const Run json = certstore({"check", "--json"});
    FUZZ_CHECK(snapshot() == before);
    FUZZ_CHECK(terminal_safe(json.err));
    FUZZ_CHECK(json.status == 0 || json.status == 1 || json.status == 2 || json.status == 3);
    const Run text = certstore({"check"});
    FUZZ_CHECK(snapshot() == before);
    FUZZ_CHECK(text.status == json.status);
    FUZZ_CHECK(terminal_safe(text.out) && terminal_safe(text.err));
    JsonParserPtr parser(json_parser_new());
    FUZZ_CHECK(json_parser_load_from_data(parser.get(), json.out.c_str(), -1, nullptr));
    JsonObject *root = json_node_get_object(json_parser_get_root(parser.get()));
    FUZZ_CHECK(root != nullptr);
    if (json.status == 1) {
        // The failure document, and its message on stderr.
        FUZZ_CHECK(json_object_has_member(root, "error") && json_object_get_size(root) == 1 &&
                   !json.err.empty());
        JsonObject *error = json_object_get_object_member(root, "error");
        FUZZ_CHECK(error != nullptr);
        FUZZ_CHECK(json_object_get_int_member(error, "status") == 1);
        return 0;
    }
    FUZZ_CHECK(string_member(root, "status") == std::string(status_name(json.status)));
    JsonArray *findings = json_object_get_array_member(root, "findings");
    FUZZ_CHECK(findings != nullptr);
    bool damage = false;
    bool warnings = false;
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        JsonObject *finding = json_array_get_object_element(findings, i);
        const std::string severity = string_member(finding, "severity").value_or("");
        damage = damage || severity == "damage";
        warnings = warnings || severity == "warning";
        check_mend(finding);
    }
    // The status is the worst finding's.
    FUZZ_CHECK(json.status == (damage ? 3 : warnings ? 2 : 0));
    return 0;
}
