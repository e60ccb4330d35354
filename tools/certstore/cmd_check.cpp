// SPDX-License-Identifier: MIT
// certstore check: health check of the whole store.
#include "certstore.h"
#include "transaction.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace certstore {
namespace {

struct CheckOptions {
    long days = 30;
};

bool parse_days(const std::string &text, long *days) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *days = strtol(text.c_str(), nullptr, 10);
    return *days <= 36500;
}

int check(const CheckOptions &options) {
    const long days = options.days;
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
    std::vector<std::string> findings;
    for (const auto &[id, name] : registry) {
        if (find_record(records, id) == nullptr) {
            findings.push_back("missing properties " + quoted(id) +
                               ": registered with file '" + printable(name) +
                               "' but has no properties");
        }
        struct stat st {};
        if (stat(registered_path(name).c_str(), &st) != 0) {
            findings.push_back("missing file " + quoted(id) + ": registered file '" +
                               printable(registered_path(name)) + "' does not exist");
        }
    }
    const std::time_t now = std::time(nullptr);
    for (const Record &record : records) {
        const std::string label = record.id ? quoted(*record.id) : "(undecodable id)";
        if (!record.id || find_file(registry, *record.id) == nullptr) {
            findings.push_back("not registered " + label +
                               ": has properties but no registry entry");
        }
        if (record.problem) {
            findings.push_back("unreadable properties " + label + ": " +
                               printable(*record.problem));
            continue;
        }
        std::string why;
        const X509Ptr cert = parse_pem_certificate(record.value(kPem), &why);
        if (!cert) {
            findings.push_back("bad pem " + label +
                               ": the \"pem\" property holds no certificate (" + why + ")");
            continue;
        }
        const std::string not_after = format_time(X509_get0_notAfter(cert.get()));
        switch (expiry_state(cert.get(), now, days)) {
        case -1:
            findings.push_back("expired " + label + ": not after " + not_after);
            break;
        case 1:
            findings.push_back("expiring " + label + ": not after " + not_after +
                               ", within " + std::to_string(days) + " days");
            break;
        default:
            break;
        }
    }
    for (const std::string &finding : findings) {
        printf("%s\n", finding.c_str());
    }
    if (findings.empty()) {
        printf("ok: %zu certificate%s, no findings\n", records.size(),
               records.size() == 1 ? "" : "s");
        return 0;
    }
    return 1;
}

int run_check(const CommandLine &line) {
    CheckOptions options;
    if (line.has("--expiring") &&
        !parse_days(line.options.at("--expiring"), &options.days)) {
        return usage_error(kCheckCommand, "DAYS must be a whole number from 0 to 36500");
    }
    return check(options);
}

}  // namespace

const Command kCheckCommand = {
    "check", run_check, "check [--expiring DAYS]", "health check of the whole store",
    "Reports, one line each: registry entries without properties or without\n"
    "their file, properties without a registry entry, properties that cannot\n"
    "be read whole, a \"pem\" property that does not parse, and certificates\n"
    "expired or expiring within DAYS days (default 30).  Exit status 0 when\n"
    "clean, 1 otherwise.\n",
    {{"--expiring", true}}, 0, false};

}  // namespace certstore
