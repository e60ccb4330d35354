// SPDX-License-Identifier: MIT
// The schema of certstore's --json outputs (docs/certstore.schema.json), as
// Debian's validator (python3-jsonschema) judges documents against it.
//
// Every run of the tool with --json that the harness makes is kept, and at
// the end of the test executable all of them are validated in one run of the
// validator: a document that fails fails the executable, naming the command
// line and the validator's reason.
#ifndef CERTUTIL_TEST_JSON_SCHEMA_H
#define CERTUTIL_TEST_JSON_SCHEMA_H

#include <optional>
#include <string>
#include <vector>

namespace certtest {

// The schema's source.
extern const std::string kJsonSchema;

// A document to judge.
struct JsonCase {
    // The name of the answer under the schema's $defs ("list", "crl-show"),
    // or "" for a command that has none.
    std::string answer;
    bool failure = false;  // the failure document is a valid answer too
    std::string document;  // as printed
};

// The validator's verdict on each case: nothing where the document is one
// JSON document valid against the schema, else why not.  A validator that
// cannot run is a test failure (its reason in one line) and leaves the
// verdicts empty.
std::vector<std::optional<std::string>> validate_json(const std::vector<JsonCase> &cases);

// Keeps what a run of certstore with args printed on stdout, for the check
// at the end, if args ask for JSON: "--json" before any "--", no "--help",
// and the run ended by itself (status below 128).
void keep_json_output(const std::vector<std::string> &args, int status, const std::string &out);

}  // namespace certtest

#endif  // CERTUTIL_TEST_JSON_SCHEMA_H
