// SPDX-License-Identifier: MIT
// certstore show: every property of one certificate.
#include "certstore.h"
#include "transaction.h"

#include "cert_util.h"

#include <stdio.h>

namespace certstore {
namespace {

// Prints what the store holds about one id: its registry file, key engine and properties, as rows
// or as one JSON object. show() gathers all of it under a shared lock before it prints. Once the
// lock is held, only a failed or empty read of the properties ends it early; a missing file or
// engine becomes an empty optional and leaves a gap in the output. The failures behind such gaps
// are reported after the output and set the return value.
struct ShowOptions {
    std::string id;
    bool pem = false;
    bool json = false;
};

int show(const ShowOptions &options) {
    const std::string &id = options.id;
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    const Result<std::string> registered = registered_file(id);
    const std::optional<std::string> file =
        registered.ok() ? std::optional<std::string>(registered.value()) : std::nullopt;
    std::vector<Record> records;
    const Status read = read_records(id.c_str(), &records);
    if (!read.ok() || records.empty()) {
        // An id that the registry does not know either is an unknown
        // reference (status 4).
        if (!file) {
            return report(registered);
        }
        // The id is registered here, so the trouble lies with its properties. A read that
        // succeeded without finding a record has no failure to pass on, so one is made.
        return report(read.ok() ? Failure{1, "no properties"} : read.failure());
    }
    const Record &record = records.front();
    const Result<std::string> told = key_engine(id);
    const std::optional<std::string> engine =
        told.ok() ? std::optional<std::string>(told.value()) : std::nullopt;
    const bool reserved = cert_util_is_reserved_id(id.c_str()) != 0;

    if (options.json) {
        JsonBuilderPtr builder(json_builder_new());
        json_builder_begin_object(builder.get());
        add_string(builder.get(), "id", id);
        add_bool(builder.get(), "reserved", reserved);
        add_string(builder.get(), "file", file);
        add_engine(builder.get(), engine);
        // The builder gives the next value to the name set last, so the nested object has to begin
        // directly after this call.
        json_builder_set_member_name(builder.get(), "properties");
        json_builder_begin_object(builder.get());
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            // Without --pem the member is left out altogether, not written as null.
            if (k != kPem || options.pem) {
                add_string(builder.get(), kPropertyKeys[k], record.values[k]);
            }
        }
        json_builder_end_object(builder.get());
        json_builder_end_object(builder.get());
        print_json(builder.get());
    } else {
        std::vector<std::vector<std::string>> rows = {
            {"id", printable(id) + (reserved ? "  (reserved device-ID reference)" : "")},
            {"file", file ? printable(*file) : "(not registered)"},
            {"key engine", engine_text(engine)},
        };
        // Stops before kPem, as the PEM text is printed separately below. A property placed after
        // kPem would be missing from this table, though the JSON loop would show it.
        for (std::size_t k = 0; k < kPem; ++k) {
            rows.push_back({kPropertyKeys[k], record.values[k]
                                                  ? printable(*record.values[k])
                                                  : "(unreadable)"});
        }
        print_table(rows);
        if (options.pem) {
            printf("pem:\n%s", record.value(kPem).c_str());
            // Adds the final newline only where the text lacks one. The test for empty comes first
            // because back() must not be called on an empty string.
            if (!record.value(kPem).empty() && record.value(kPem).back() != '\n') {
                printf("\n");
            }
        }
    }
    int status = 0;
    if (!file) {
        status = report(registered);
    }
    if (!engine) {
        const int code = report(told);
        // The first failure wins: if the registry lookup gave 4 and the engine lookup 1, the
        // result is 4, though both are reported.
        status = status != 0 ? status : code;
    }
    return status;
}

int run_show(const CommandLine &line) {
    ShowOptions options;
    options.id = line.arguments[0];
    options.pem = line.has("--pem");
    options.json = line.has("--json");
    return show(options);
}

}  // namespace

const Command kShowCommand = {
    "show", run_show, "show ID [--pem] [--json]", "every property of one certificate",
    "Shows the registry file, the key engine and every property of the\n"
    "certificate ID.\n"
    "--pem   also the PEM text\n"
    "--json  one object: id, reserved (a reserved device-ID reference),\n"
    "        file, key_engine, secure_element and properties (the keys\n"
    "        below; pem only with --pem).\n",
    {{"--pem", false}, {"--json", false}}, 1, true};

}  // namespace certstore
