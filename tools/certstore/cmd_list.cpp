// SPDX-License-Identifier: MIT
// certstore list: one row per installed certificate.
#include "certstore.h"
#include "transaction.h"

#include <stdio.h>

namespace certstore {
namespace {

// Prints the store's certificates as a table or as a JSON array, one entry per record in the order
// read_store() gives. list() takes a shared store lock, reads records and registry together, then
// asks key_engine() about each record that has an id. The answers go into a list parallel to the
// records, and both output forms index the two with the same i. report_problems() comes last and
// settles the return value, so a record that was read only in part is still shown.
struct ListOptions {
    bool json = false;
};

// Reports every record that could not be read whole; 1 if there was one.
int report_problems(const std::vector<Record> &records) {
    int status = 0;
    for (const Record &record : records) {
        if (record.problem) {
            // Each of these failures carries the same code 1, so overwriting status loses nothing
            // when several records have problems.
            status = report(Failure{1, *record.problem});
        }
    }
    return status;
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
    const RegistryEntries &registry = store.value().registry;
    const std::vector<Record> &records = store.value().records;
    std::vector<std::optional<std::string>> engines;
    for (const Record &record : records) {
        // Stays empty when the record has no id or the lookup fails. Such a failure is not
        // reported here and does not change the return value; the output shows the engine as
        // unknown.
        std::optional<std::string> engine;
        if (record.id) {
            if (Result<std::string> told = key_engine(*record.id); told.ok()) {
                engine = told.value();
            }
        }
        // An empty answer is pushed too, to keep the indexes in step. If record 1 of 0 to 2 were
        // skipped, the engine of record 2 would be shown for record 1.
        engines.push_back(engine);
    }

    if (options.json) {
        JsonBuilderPtr builder(json_builder_new());
        json_builder_begin_array(builder.get());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record &r = records[i];
            // The registry is searched by id, so a record without one gets nullptr and is shown
            // like one that has no entry.
            const std::string *file = r.id ? find_file(registry, *r.id) : nullptr;
            json_builder_begin_object(builder.get());
            add_string(builder.get(), "id", r.id);
            add_string(builder.get(), "type", r.values[kType]);
            add_string(builder.get(), "s_CN", r.values[kSubjectCN]);
            add_string(builder.get(), "i_CN", r.values[kIssuerCN]);
            add_string(builder.get(), "serial_no", r.values[kSerialNo]);
            add_string(builder.get(), "not_after", r.values[kNotAfter]);
            add_engine(builder.get(), engines[i]);
            add_string(builder.get(), "file",
                       file ? std::optional<std::string>(*file) : std::nullopt);
            json_builder_end_object(builder.get());
        }
        json_builder_end_array(builder.get());
        print_json(builder.get());
        return report_problems(records);
    }

    // The JSON form has returned by now, so with --json an empty store gives an empty array and
    // not this sentence.
    if (records.empty()) {
        printf("no certificates installed\n");
        return 0;
    }
    // The first row is the heading, so record i lands in row i + 1. The cells pushed below must
    // keep this column order.
    std::vector<std::vector<std::string>> rows = {
        {"ID", "TYPE", "SUBJECT CN", "ISSUER CN", "SERIAL", "NOT AFTER",
         "KEY ENGINE", "FILE"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const std::string *file = r.id ? find_file(registry, *r.id) : nullptr;
        rows.push_back({r.id ? printable(*r.id) : "(undecodable)",
                        printable(r.value(kType)), printable(r.value(kSubjectCN)),
                        printable(r.value(kIssuerCN)), printable(r.value(kSerialNo)),
                        printable(r.value(kNotAfter)), engine_text(engines[i]),
                        file ? printable(*file) : "(not registered)"});
    }
    print_table(rows);
    return report_problems(records);
}

int run_list(const CommandLine &line) {
    ListOptions options;
    options.json = line.has("--json");
    return list(options);
}

}  // namespace

const Command kListCommand = {
    "list", run_list, "list [--json]", "one row per installed certificate",
    "Lists the installed certificates in store order: id, type, subject CN,\n"
    "issuer CN, serial, not after, key engine (\"e4sss (secure element)\" for a\n"
    "key in the secure element, \"-\" otherwise, \"?\" when it cannot be told)\n"
    "and registry file (\"(not registered)\" without a registry entry).\n"
    "--json  an array of objects with the members id, type, s_CN, i_CN,\n"
    "        serial_no, not_after, key_engine (\"e4sss\", \"\" or null),\n"
    "        secure_element (true or false) and file (null without an entry).\n"
    "        Text that is not UTF-8 is shown with U+FFFD.\n"
    "A record that cannot be read whole is listed with what could be read,\n"
    "its problem is reported on stderr and the exit status is 1.\n",
    {{"--json", false}}, 0, false};

}  // namespace certstore
