# SPDX-License-Identifier: MIT
"""Validates documents that certstore printed with --json against its schema.

    python3 validate_json.py SCHEMA CASES

CASES is a JSON array of objects with the members
  "answer":   the name of the command's answer under the schema's $defs
              ("list", "crl-show", ...), or null for a command that has none;
  "failure":  whether the failure document is a valid answer too;
  "document": the printed bytes, in base64.
Prints a JSON array with one member per case: null where the document is
one JSON document valid against the schema, else why not.  Exits 0 when it
could judge every case, 1 on a problem with the schema or the input.
"""
import base64
import json
import sys

import jsonschema


def refuse_duplicates(pairs):
    names = [name for name, _ in pairs]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"the member {name!r} appears twice")
    return dict(pairs)


def judge(schema, case):
    try:
        text = base64.b64decode(case["document"]).decode("utf-8")
    except UnicodeDecodeError as error:
        return f"not UTF-8: {error}"
    try:
        document = json.loads(text, object_pairs_hook=refuse_duplicates)
    except ValueError as error:
        return f"not one JSON document: {error}"
    # A failure document is an object of the one member "error"; anything
    # else is held against the command's answer, so that the validator's
    # reason points into it.
    if case["failure"] and isinstance(document, dict) and list(document) == ["error"]:
        name = "failure"
    elif case["answer"] is not None:
        name = case["answer"]
    else:
        return "printed a document that is neither the failure document nor an answer"
    # The schema itself, its whole being the wanted definition.
    wanted = {key: value for key, value in schema.items() if key != "anyOf"}
    wanted["$ref"] = f"#/$defs/{name}"
    validator = jsonschema.Draft202012Validator(wanted)
    error = jsonschema.exceptions.best_match(validator.iter_errors(document))
    if error is None:
        return None
    message = error.message if len(error.message) <= 400 else error.message[:400] + "..."
    return f"{error.json_path}: {message}"


def main():
    schema_path, cases_path = sys.argv[1:3]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([judge(schema, case) for case in cases], sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
