// SPDX-License-Identifier: MIT
// Output for people (escaped text, aligned tables) and for scripts (JSON).
#include "output/output.h"

#include "c_objects.h"
#include "output/result.h"
#include "rules/certificate.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace certstore {
namespace {

void append_escape(std::string *out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out->append("\\x");
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0F]);
}

// The length of the character at p when a terminal shows it as it is
// (valid UTF-8, neither NUL nor a control character: C0, DEL or C1), else 0.
std::size_t shown_as_is(const char *p, const char *end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0 ||
        g_unichar_iscntrl(c)) {
        return 0;
    }
    return static_cast<std::size_t>(g_utf8_next_char(p) - p);
}

std::size_t display_width(const std::string &text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.c_str(), -1));
}

}  // namespace

std::string printable(const std::string &text) {
    std::string out;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '\\') {
            out.append("\\\\");
            ++p;
            continue;
        }
        // A control character of several bytes is escaped byte by byte: its
        // later bytes are no character on their own.
        const std::size_t length = shown_as_is(p, end);
        if (length == 0) {
            append_escape(&out, byte);
            ++p;
            continue;
        }
        out.append(p, length);
        p += length;
    }
    return out;
}

std::string shell_quote(const std::string &word) {
    static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                 "-_./=:,+@%";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos && word[0] != '-') {
        return word;
    }
    const char *p = word.data();
    const char *end = p + word.size();
    bool terminal_safe = true;
    for (const char *q = p; q < end && terminal_safe;) {
        const std::size_t length = shown_as_is(q, end);
        terminal_safe = length != 0;
        q += length;
    }
    if (terminal_safe) {
        // POSIX: nothing is special between single quotes, and a quote is
        // closed, escaped and opened again.
        std::string out = "'";
        for (char c : word) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    }
    // bash's ANSI-C quoting: the word's bytes survive whole, and no byte
    // that a terminal would act on is written raw.
    std::string out = "$'";
    while (p < end) {
        const std::size_t length = shown_as_is(p, end);
        if (length == 0) {
            append_escape(&out, static_cast<unsigned char>(*p));
            ++p;
            continue;
        }
        if (*p == '\\' || *p == '\'') {
            out.push_back('\\');
        }
        out.append(p, length);
        p += length;
    }
    return out + "'";
}

std::string json_safe(const std::string &text) {
    GChars valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

std::size_t terminal_columns() {
    if (!isatty(STDOUT_FILENO)) {
        return 0;
    }
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    const char *columns = getenv("COLUMNS");
    char *end = nullptr;
    errno = 0;
    const unsigned long parsed =
        columns != nullptr && g_ascii_isdigit(*columns) ? strtoul(columns, &end, 10) : 0;
    if (parsed > 0 && errno == 0 && *end == '\0' && parsed <= 100000) {
        return parsed;
    }
    return 80;
}

namespace {

// The widest that any column may be for the table to fit in columns: the
// narrowest columns keep their width, the widest are cut to one width.  A
// column is never cut below kNarrowest, even where the lines then overflow.
std::size_t column_cap(std::vector<std::size_t> widths, std::size_t columns) {
    constexpr std::size_t kNarrowest = 6;
    const std::size_t gaps = widths.empty() ? 0 : 2 * (widths.size() - 1);
    std::sort(widths.begin(), widths.end());
    std::size_t budget = columns > gaps ? columns - gaps : 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::size_t share = budget / (widths.size() - i);
        if (widths[i] > share) {
            return std::max(share, kNarrowest);
        }
        budget -= widths[i];
    }
    return SIZE_MAX;
}

// text cut to width characters, its last one the mark of a cut: "…".
std::string cut(const std::string &text, std::size_t width) {
    if (display_width(text) <= width) {
        return text;
    }
    const char *end = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(width - 1));
    return text.substr(0, static_cast<std::size_t>(end - text.c_str())) + "\u2026";
}

}  // namespace

void print_table(const std::vector<std::vector<std::string>> &table, std::size_t columns) {
    std::vector<std::size_t> widths;
    for (const auto &row : table) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    }
    const std::size_t cap = columns == 0 ? SIZE_MAX : column_cap(widths, columns);
    for (std::size_t &width : widths) {
        width = std::min(width, cap);
    }
    for (const auto &full_row : table) {
        std::vector<std::string> row;
        for (const std::string &value : full_row) {
            row.push_back(cap == SIZE_MAX ? value : cut(value, cap));
        }
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line.append(widths[i] - display_width(row[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        printf("%s\n", line.c_str());
    }
}

namespace {
// Whether a JSON document was printed: the failure document of --json is
// printed only where none was.
bool g_json_printed = false;
}  // namespace

void print_json(JsonBuilder *builder) {
    g_json_printed = true;
    std::unique_ptr<JsonNode, FnDeleter<json_node_unref>> root(json_builder_get_root(builder));
    std::unique_ptr<JsonGenerator, FnDeleter<g_object_unref>> generator(json_generator_new());
    json_generator_set_pretty(generator.get(), TRUE);
    json_generator_set_indent(generator.get(), 2);
    json_generator_set_root(generator.get(), root.get());
    GChars text(json_generator_to_data(generator.get(), nullptr));
    printf("%s\n", text.get());
}

std::string quoted(const std::string &id) { return "'" + printable(id) + "'"; }

std::string quoted_path(const std::string &path) { return "'" + printable(path) + "'"; }

std::string join(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (const std::string &part : parts) {
        out += (out.empty() ? "" : separator) + part;
    }
    return out;
}

Failure about(const char *command, const std::string &id, Failure failure) {
    if (failure.message.find(quoted(id)) == std::string::npos) {
        failure.message = std::string(command) + " " + quoted(id) + ": " + failure.message;
    }
    if (!failure.id) {
        failure.id = id;
    }
    return failure;
}

void add_string(JsonBuilder *builder, const char *name, const std::optional<std::string> &value) {
    json_builder_set_member_name(builder, name);
    if (value) {
        json_builder_add_string_value(builder, json_safe(*value).c_str());
    } else {
        json_builder_add_null_value(builder);
    }
}

void add_bool(JsonBuilder *builder, const char *name, bool value) {
    json_builder_set_member_name(builder, name);
    json_builder_add_boolean_value(builder, value);
}

void add_engine(JsonBuilder *builder, const std::optional<std::string> &engine) {
    add_string(builder, "key_engine", engine);
    // Unknown where the engine cannot be told.
    json_builder_set_member_name(builder, "secure_element");
    if (engine) {
        json_builder_add_boolean_value(builder, !engine->empty());
    } else {
        json_builder_add_null_value(builder);
    }
}

std::string engine_text(const std::optional<std::string> &engine) {
    if (!engine) {
        return "?";
    }
    return engine->empty() ? "-" : *engine + " (secure element)";
}

void add_certificate_facts(JsonBuilder *builder, const RecordFacts &facts) {
    add_string(builder, "sha256_fingerprint", facts.fingerprint);
    json_builder_set_member_name(builder, "subject_alt_names");
    // Both come from the parsed "pem": unknown where there is none.
    if (!facts.fingerprint) {
        json_builder_add_null_value(builder);
        return;
    }
    json_builder_begin_array(builder);
    for (const std::string &name : facts.alt_names) {
        json_builder_add_string_value(builder, json_safe(name).c_str());
    }
    json_builder_end_array(builder);
}

namespace {
// The change that the command has completed, if any.
std::string g_completed_change;
bool g_status_is_answer = false;
}  // namespace

void change_complete(const std::string &what) { g_completed_change = what; }

void status_is_answer() { g_status_is_answer = true; }

int finish_output(int status) {
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !ferror(stdout)) {
        return status;
    }
    const std::string why = error != 0 ? ": " + error_text(error) : "";
    if (!g_completed_change.empty()) {
        // The store has changed and stays changed: say so, lest the status
        // be taken for a change that did not happen.
        fprintf(stderr, "certstore: %s is complete, but its report could not be written%s\n",
                g_completed_change.c_str(), why.c_str());
    } else {
        fprintf(stderr, "certstore: cannot write the output%s\n", why.c_str());
    }
    return status != 0 && !g_status_is_answer ? status : 1;
}

bool wants_json(int argc, char **argv) {
    // "--json" in the command's place is a wrong command line that asks for
    // JSON too.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

int finish_failure_json(bool json, int status) {
    if (!json || g_json_printed || (status != 1 && status != 4 && status != 8)) {
        return status;
    }
    // Every failure path reports; the fallback only guards the document's form.
    const Failure failure = first_failure().value_or(Failure{status, "the command failed"});
    JsonBuilderPtr builder(json_builder_new());
    JsonBuilder *b = builder.get();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "error");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "status");
    json_builder_add_int_value(b, status);
    add_string(b, "message", failure.message);
    add_string(b, "id", failure.id);
    add_string(b, "file", failure.file);
    json_builder_end_object(b);
    json_builder_end_object(b);
    print_json(b);
    return status;
}

}  // namespace certstore
