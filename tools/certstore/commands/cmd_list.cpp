// SPDX-License-Identifier: MIT
// certstore list: one row per installed certificate.
//
// The registry and the properties are each read once, and the key engine of
// every record is told from the record itself by the library's own rule, so
// that the listing takes time in proportion to the number of certificates.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/records.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include <stdio.h>

#include <unordered_map>
#include <unordered_set>

namespace certstore {
namespace {

struct ListOptions {
    bool json = false;
};

// One row of the listing: a record (with its entry, if any) or a registry
// entry without a record.
struct Row {
    const Record *record = nullptr;  // null: no properties
    std::optional<std::string> id;
    std::optional<std::string> file;  // null: not registered
    RecordFacts facts;
};

// Records in store order, then the registry entries that have no record, in
// registry order.
std::vector<Row> rows_of(const Store &store) {
    std::unordered_map<std::string, const std::string *> files;
    for (const auto &[id, name] : store.registry) {
        files.emplace(id, &name);  // the first entry of an id counts
    }
    std::vector<Row> rows;
    std::unordered_set<std::string> with_record;
    for (const Record &record : store.records) {
        Row row;
        row.record = &record;
        row.id = record.id;
        if (record.id) {
            with_record.insert(*record.id);
            if (const auto found = files.find(*record.id); found != files.end()) {
                row.file = *found->second;
            }
        }
        row.facts = record_facts(record);
        rows.push_back(std::move(row));
    }
    for (const auto &[id, name] : store.registry) {
        if (with_record.insert(id).second) {
            Row row;
            row.id = id;
            row.file = name;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Reports every record that could not be read whole; 1 if there was one.
int report_problems(const std::vector<Record> &records) {
    int status = 0;
    for (const Record &record : records) {
        if (record.problem) {
            const Failure problem{1, *record.problem};
            status = report(record.id ? about("list", *record.id, problem) : problem);
        }
    }
    return status;
}

std::optional<std::string> value_of(const Row &row, Property p) {
    return row.record != nullptr ? row.record->values[p] : std::nullopt;
}

// A value of the row's record as a JSON member named after its key.
void add_property(JsonBuilder *builder, const Row &row, Property p) {
    add_string(builder, kPropertyKeys[p], value_of(row, p));
}

void print_json_rows(const std::vector<Row> &rows) {
    JsonBuilderPtr builder(json_builder_new());
    json_builder_begin_array(builder.get());
    for (const Row &row : rows) {
        json_builder_begin_object(builder.get());
        add_string(builder.get(), "id", row.id);
        add_bool(builder.get(), "has_properties", row.record != nullptr);
        add_property(builder.get(), row, prop::type);
        add_property(builder.get(), row, prop::s_CN);
        add_property(builder.get(), row, prop::i_CN);
        add_property(builder.get(), row, prop::serial_no);
        add_property(builder.get(), row, prop::not_after);
        add_engine(builder.get(), row.facts.engine);
        add_certificate_facts(builder.get(), row.facts);
        add_string(builder.get(), "file", row.file);
        json_builder_end_object(builder.get());
    }
    json_builder_end_array(builder.get());
    print_json(builder.get());
}

void print_table_rows(const std::vector<Row> &rows) {
    std::vector<std::vector<std::string>> table = {
        {"ID", "TYPE", "SUBJECT CN", "ISSUER CN", "SERIAL", "NOT AFTER", "KEY ENGINE", "FILE"}};
    for (const Row &row : rows) {
        const std::string id = row.id ? printable(*row.id) : "(undecodable)";
        const std::string file = row.file ? printable(*row.file) : "(not registered)";
        if (row.record == nullptr) {
            table.push_back({id, "(no properties)", "-", "-", "-", "-", "?", file});
            continue;
        }
        const Record &r = *row.record;
        table.push_back({id, printable(r.value(prop::type)), printable(r.value(prop::s_CN)),
                         printable(r.value(prop::i_CN)), printable(r.value(prop::serial_no)),
                         printable(r.value(prop::not_after)), engine_text(row.facts.engine), file});
    }
    // On a terminal, a long value (a 5000-character id) cuts its column
    // rather than widening every row; a pipe gets every value whole.
    print_table(table, terminal_columns());
}

int list(const ListOptions &options) {
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    Result<Store> store = read_store();
    if (!store.ok()) {
        return report(store);
    }
    const std::vector<Row> rows = rows_of(store.value());
    if (options.json) {
        print_json_rows(rows);
    } else if (rows.empty()) {
        printf("no certificates installed\n");
    } else {
        print_table_rows(rows);
    }
    return report_problems(store.value().records);
}

int run_list(const CommandLine &line) {
    ListOptions options;
    options.json = line.has("--json");
    return list(options);
}

}  // namespace

const Command kListCommand = {
    "list",
    run_list,
    "list [--json]",
    "one row per installed certificate",
    "Lists the installed certificates in store order: id, type, subject CN,\n"
    "issuer CN, serial, not after, key engine (\"e4sss (secure element)\" for a\n"
    "key in the secure element, \"-\" otherwise, \"?\" when it cannot be told)\n"
    "and registry file (\"(not registered)\" without a registry entry).\n"
    "Registry entries without properties follow, marked \"(no properties)\".\n"
    "On a terminal, the widest columns are cut to fit its width, each cut\n"
    "value ending in \"\u2026\"; a pipe or a file gets every value whole.\n"
    "--json  an array of objects with the members id, has_properties, type,\n"
    "        s_CN, i_CN, serial_no, not_after, key_engine (\"e4sss\", \"\" or\n"
    "        null), secure_element (true, false, or null with key_engine),\n"
    "        sha256_fingerprint (of the certificate, upper-case hex pairs\n"
    "        joined with ':'), subject_alt_names (an array, as `openssl x509\n"
    "        -text` shows each entry; both null when \"pem\" does not parse)\n"
    "        and file (the registry's file name; null without an entry).\n"
    "        Values an entry without properties lacks are null.  Text that is\n"
    "        not UTF-8 is shown with U+FFFD.  The JSON Schema:\n"
    "        /usr/share/certstore/certstore.schema.json.\n"
    "A record that cannot be read whole is listed with what could be read,\n"
    "its problem is reported on stderr and the exit status is 1.\n",
    {{"--json", false}},
    0,
    false};

}  // namespace certstore
