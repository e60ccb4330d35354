// SPDX-License-Identifier: MIT
// certstore show: every property of one certificate.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/records.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <stdio.h>

#include <algorithm>

namespace certstore {
namespace {

// The pem option acts in both forms of output: it adds the "pem" key to the JSON properties, or
// the PEM text below the table.
struct ShowOptions {
    std::string id;
    bool pem = false;
    bool json = false;
};

// Gathers everything into locals first, prints second and reports partial failures last, so a
// damaged record still yields its readable part along with a non-zero status. An id that is
// neither registered nor recorded prints nothing but the failure.
int show(const ShowOptions &options) {
    const std::string &id = options.id;
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    // The empty failures here and in told are only starting values: the lambda assigns both before
    // it returns success, and on any other return show ends before it looks at them.
    Result<std::string> registered = fail("");
    std::optional<std::string> file;
    std::vector<Record> records;
    Status read = success();
    Record record;
    RecordFacts facts;
    Result<std::string> told = fail("");
    // The entry, the record and the engine from one view of the store.
    const Status gathered = read_consistently([&]() -> Status {
        // Each captured variable is assigned anew or cleared in here, so a repeated run of the
        // lambda would keep nothing of an earlier one.
        registered = registered_file(id);
        file = registered.ok() ? std::optional<std::string>(registered.value()) : std::nullopt;
        between_reads();
        records.clear();
        read = read_records(id.c_str(), &records);
        if (records.empty()) {
            // An id that the registry does not know either is an unknown
            // reference (status 4).
            if (!file) {
                return about("show", id, registered.failure());
            }
            // With the lock busy, record_ids would be one more read that has to wait, so the first
            // failure is returned at once.
            if (!read.ok() && service_lock_busy()) {
                return about("show", id, read.failure());
            }
            // Registered without properties, unless the properties could
            // not be read at all.
            const Result<std::vector<std::optional<std::string>>> ids = record_ids();
            if (!ids.ok()) {
                return about("show", id, ids.failure());
            }
            // An id that is listed but gave no record falls through with an empty Record: its
            // properties then show as "(unreadable)" and the failure of read, if any, is reported
            // at the end.
            if (std::find(ids.value().begin(), ids.value().end(), id) == ids.value().end()) {
                return Failure{1,
                               quoted(id) + " is registered with file " + quoted_path(*file) +
                                   ", but has no properties",
                               id, *file};
            }
        }
        // A record that cannot be read whole is shown with what could be
        // read.
        record = records.empty() ? Record() : records.front();
        facts = record_facts(record);
        // The engine comes from the record already read; only where the
        // rule cannot be applied to it does the library answer, and say why.
        told = facts.engine ? Result<std::string>(*facts.engine) : key_engine(id);
        return success();
    });
    if (!gathered.ok()) {
        return report(gathered);
    }
    // An engine that could not be told becomes an empty optional for the output; told keeps the
    // reason for the report below.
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
        add_certificate_facts(builder.get(), facts);
        json_builder_set_member_name(builder.get(), "properties");
        json_builder_begin_object(builder.get());
        // Without --pem the key is left out altogether, not written with an empty value.
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            if (k != prop::pem || options.pem) {
                add_string(builder.get(), kPropertyKeys[k], record.values[k]);
            }
        }
        json_builder_end_object(builder.get());
        json_builder_end_object(builder.get());
        print_json(builder.get());
    } else {
        // Each name is made printable on its own, before the join; the JSON branch hands over the
        // facts as they are.
        std::vector<std::string> alt_names;
        for (const std::string &name : facts.alt_names) {
            alt_names.push_back(printable(name));
        }
        std::vector<std::vector<std::string>> rows = {
            {"id", printable(id) + (reserved ? "  (reserved device-ID reference)" : "")},
            {"file", file ? printable(*file) : "(not registered)"},
            {"key engine", engine_text(engine)},
            {"sha256 fingerprint", facts.fingerprint.value_or("(unknown)")},
            {"subject alt names", alt_names.empty() ? "-" : join(alt_names, ", ")},
        };
        // The table stops before prop::pem, whose text has many lines. A property placed after pem
        // in the key order would be missing here, while the JSON loop would still list it.
        for (std::size_t k = 0; k < prop::pem; ++k) {
            rows.push_back({kPropertyKeys[k],
                            record.values[k] ? printable(*record.values[k]) : "(unreadable)"});
        }
        print_table(rows);
        if (options.pem) {
            // Printed without printable, so that the line breaks of the PEM text survive; a last
            // line without one gets it below.
            printf("pem:\n%s", record.value(prop::pem).c_str());
            if (!record.value(prop::pem).empty() && record.value(prop::pem).back() != '\n') {
                printf("\n");
            }
        }
    }
    // Every problem is reported, but the first non-zero code is the exit status: a failed read
    // with code 1 followed by a missing registry entry with code 4 gives 1.
    int status = 0;
    const auto note = [&](const Failure &failure) {
        const int code = report(about("show", id, failure));
        status = status != 0 ? status : code;
    };
    if (!read.ok()) {
        note(read.failure());
    }
    // Reached without a file only when a record was found, since the lambda returns early where
    // both are missing.
    if (!file) {
        note(registered.failure());
    }
    // An empty engine means that told holds a failure, so taking it here is valid.
    if (!engine) {
        note(told.failure());
    }
    return status;
}

// Takes the first argument without a check, so it relies on the argument count in kShowCommand.
int run_show(const CommandLine &line) {
    ShowOptions options;
    options.id = line.arguments[0];
    options.pem = line.has("--pem");
    options.json = line.has("--json");
    return show(options);
}

}  // namespace

// The option names listed here must match those that run_show asks for; false marks an option that
// takes no value.
const Command kShowCommand = {
    "show",
    run_show,
    "show ID [--pem] [--json]",
    "every property of one certificate",
    "Shows the registry file, the key engine, the SHA-256 fingerprint, the\n"
    "subjectAltName entries and every property of the certificate ID.  A\n"
    "record that cannot be read whole is shown with what could be read\n"
    "(\"(unreadable)\" for the rest), its problem reported on stderr, and the\n"
    "exit status is 1.\n"
    "--pem   also the PEM text\n"
    "--json  one object: id, reserved (a reserved device-ID reference),\n"
    "        file, key_engine, secure_element, sha256_fingerprint and\n"
    "        subject_alt_names (an array; both null when the \"pem\" property\n"
    "        does not parse) and properties (the keys below; pem only with\n"
    "        --pem).\n",
    {{"--pem", false}, {"--json", false}},
    1,
    true};

}  // namespace certstore
