// SPDX-License-Identifier: MIT
// certstore: output for people (escaped text, aligned tables) and for
// scripts (JSON), and the end of a command's output.
#ifndef CERTSTORE_OUTPUT_OUTPUT_H
#define CERTSTORE_OUTPUT_OUTPUT_H

#include "output/result.h"
#include "rules/certificate.h"

#include <json-glib/json-glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// Text safe for a terminal: control characters and bytes that are not UTF-8
// are written as \xNN, a backslash as "\\".
//
// Every message of the tool (a Failure's, a warning, a line of output) is
// made of the tool's own words and of text from outside: ids, file names,
// stored values, the library's messages.  Outside text is escaped once, where
// it enters the message: an id by quoted(), a file name by quoted_path() or
// printable(), a value or another text by printable(); the library's
// messages by call_library().  A message is then printed as it is.
std::string printable(const std::string &text);
// A word for a command line that people paste into a shell: the word as it
// is where it holds only plain characters; else in single quotes (a quote
// as '\'') where every character shows as it is on a terminal; else, for a
// word with a control character or a byte that is not UTF-8, in bash's
// $'...' form with such bytes, quotes and backslashes escaped, so that no
// byte a terminal acts on is written raw.  The one way the tool quotes a
// word for a shell.
std::string shell_quote(const std::string &word);
// An id for a message: quoted and printable ('web').
std::string quoted(const std::string &id);
// A file name for a message: quoted and printable ('/etc/certs/...').
std::string quoted_path(const std::string &path);
// A failure of command on id, with a message that names the id: the
// message as it is if it names the id already, else behind
// "command 'id': "; it concerns id unless it names another already.
Failure about(const char *command, const std::string &id, Failure failure);
// Text valid as a JSON string (invalid UTF-8 replaced by U+FFFD).
std::string json_safe(const std::string &text);
// Prints rows as columns separated by two spaces; the first row is the header.
// Where columns is not 0, the widest columns are cut so that a line fits in
// that many characters, each cut value ending in "…" (U+2026).
void print_table(const std::vector<std::vector<std::string>> &rows, std::size_t columns = 0);
// The width of the terminal that stdout is (TIOCGWINSZ, else COLUMNS, else
// 80); 0 when stdout is no terminal, whose lines are never cut.
std::size_t terminal_columns();
// Writes the builder's root to stdout, indented, with a final line feed.
void print_json(JsonBuilder *builder);
// Whether the command line asks for JSON: "--json" among its words (the
// command's place included), before a "--".
bool wants_json(int argc, char **argv);
// With --json, a failure (status 1, 4 or 8) that printed no document of its
// own prints one: {"error": {"status", "message", "id", "file"}}, of the
// first failure reported.  Returns status.
int finish_failure_json(bool json, int status);
// JSON members: a string (null when missing) and a boolean.
void add_string(JsonBuilder *builder, const char *name, const std::optional<std::string> &value);
void add_bool(JsonBuilder *builder, const char *name, bool value);
// The key engine as "key_engine" and "secure_element", and as text.
void add_engine(JsonBuilder *builder, const std::optional<std::string> &engine);
std::string engine_text(const std::optional<std::string> &engine);
// The fingerprint and the subjectAltNames as "sha256_fingerprint" (null
// when unknown) and "subject_alt_names" (an array).
void add_certificate_facts(JsonBuilder *builder, const RecordFacts &facts);
// Records that the change of the command is complete (and durable):
// what names it ("install 'web'", made printable).  A write error on
// stdout after it is then reported as a report lost, not a change failed.
void change_complete(const std::string &what);
// Records that the exit status is the command's answer, not a failure's
// code (check's 0, 2 and 3): a lost output then makes it 1.
void status_is_answer();
// Ends the output: flushes stdout and turns a write error on it (a full
// disk, a closed pipe) into a message and a failure.  Returns status, or 1
// where it was 0 (or an answer) and the output was lost.
int finish_output(int status);
std::string join(const std::vector<std::string> &parts, const char *separator);

}  // namespace certstore

#endif  // CERTSTORE_OUTPUT_OUTPUT_H
