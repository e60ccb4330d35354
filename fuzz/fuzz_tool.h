// SPDX-License-Identifier: MIT
// What the targets of the certstore tool share: running the built tool in
// the private /etc, a snapshot of /etc/certs/ to tell a change, reading a
// mend line back through bash, and the look of text for a terminal.
#ifndef CERTUTIL_FUZZ_TOOL_H
#define CERTUTIL_FUZZ_TOOL_H

#include "fuzz_support.h"
#include "harness/terminal_text.h"

#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

namespace fuzzing {

using certtest::terminal_safe;

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with args (and no environment but a PATH where nothing
// lies); aborts when it cannot be started.
inline Run run_program(const std::vector<std::string> &args) {
    std::vector<gchar *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<gchar *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    gchar *envp[] = {const_cast<gchar *>("PATH=/nonexistent"), const_cast<gchar *>("LC_ALL=C"),
                     nullptr};
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = -1;
    GError *error = nullptr;
    if (!g_spawn_sync("/", argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &status, &error)) {
        fprintf(stderr, "cannot run %s: %s\n", args[0].c_str(), error->message);
        abort();
    }
    Run run;
    run.out = out;
    run.err = err;
    g_free(out);
    g_free(err);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Runs the built certstore (under the tests' emulator in a cross build).
inline Run certstore(std::vector<std::string> args) {
    args.insert(args.begin(), CERTSTORE_PROGRAM);
    std::unique_ptr<gchar *, certutil::FnDeleter<g_strfreev>> emulator(
        g_strsplit(CERTSTORE_EMULATOR, " ", -1));
    std::vector<std::string> words;
    for (gchar **word = emulator.get(); *word != nullptr; ++word) {
        if (**word != '\0') {
            words.emplace_back(*word);
        }
    }
    args.insert(args.begin(), words.begin(), words.end());
    return run_program(args);
}

// Every path under /etc/certs/ with its mode and its contents (a link's
// target), never following a link; lock files (".lock") left out, which
// any command may create and whose holder writes its pid there.
using Snapshot = std::map<std::string, std::string>;

inline void add_to_snapshot(const std::string &path, Snapshot *out) {
    struct stat st {};
    if (g_str_has_suffix(path.c_str(), ".lock") || lstat(path.c_str(), &st) != 0) {
        return;
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":";
    if (S_ISLNK(st.st_mode)) {
        GCharPtr target(g_file_read_link(path.c_str(), nullptr));
        what += target ? target.get() : "?";
    } else if (S_ISREG(st.st_mode)) {
        gchar *contents = nullptr;
        gsize length = 0;
        if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
            what.append(contents, length);
            g_free(contents);
        }
    } else if (S_ISDIR(st.st_mode)) {
        GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
        while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
            add_to_snapshot(path + "/" + name, out);
        }
        if (dir != nullptr) {
            g_dir_close(dir);
        }
    }
    (*out)[path] = what;
}

inline Snapshot snapshot() {
    Snapshot out;
    add_to_snapshot("/etc/certs", &out);
    return out;
}

// Text as JSON carries it (bytes that are not UTF-8 become U+FFFD).
inline std::string json_form(const std::string &text) {
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

// The commands of a mend line as bash runs it, each as its words, with
// certstore and rm as shell functions that only print their words (each as
// its length in bytes, a colon and its bytes; a line feed ends a command):
// nothing runs.  Nothing where bash fails or says anything on stderr.
inline std::optional<std::vector<std::vector<std::string>>> mend_commands(const std::string &mend) {
    const char kPrinter[] =
        "words() { for w; do printf '%d:%s' \"${#w}\" \"$w\"; done; printf '\\n'; }\n"
        "certstore() { words certstore \"$@\"; }\n"
        "rm() { words rm \"$@\"; }\n";
    const Run run = run_program({"/bin/bash", "-c", kPrinter + mend});
    if (run.status != 0 || !run.err.empty()) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> commands(1);
    const std::string &out = run.out;
    std::string::size_type at = 0;
    while (at < out.size()) {
        if (out[at] == '\n') {
            commands.emplace_back();
            ++at;
            continue;
        }
        const std::string::size_type colon = out.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 9) {
            return std::nullopt;
        }
        const std::size_t length = std::stoul(out.substr(at, colon - at));
        if (length > out.size() - colon - 1) {
            return std::nullopt;
        }
        commands.back().push_back(out.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    commands.pop_back();
    return commands;
}

using JsonParserPtr = std::unique_ptr<JsonParser, Release<g_object_unref>>;

// A string member, or nothing where it is null or absent.
inline std::optional<std::string> string_member(JsonObject *object, const char *name) {
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr || JSON_NODE_HOLDS_NULL(node)) {
        return std::nullopt;
    }
    return std::string(json_node_get_string(node));
}

}  // namespace fuzzing

#endif  // CERTUTIL_FUZZ_TOOL_H
