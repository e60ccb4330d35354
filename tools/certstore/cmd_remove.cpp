// SPDX-License-Identifier: MIT
// certstore remove: remove a certificate.
#include "certstore.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

struct RemoveOptions {
    std::string id;
};

int remove(const RemoveOptions &options) {
    const std::string &id = options.id;
    const Result<std::string> file = registered_file(id);
    // Only the record's group is looked for, so that a damaged record can
    // be removed as well.
    const Status record = call_library("cannot read the properties", [&] {
        return cert_util_get_properties(id.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    });
    const std::string name = file.ok() ? file.value() : store_file_name(id);
    const std::string path = registered_path(name);
    const Result<RegistryEntries> registry = read_registry();
    const std::optional<std::string> owner =
        registry.ok() ? other_owner(registry.value(), id, path) : std::nullopt;
    struct stat st {};
    const bool on_disk = lstat(path.c_str(), &st) == 0;
    if (!file.ok() && !record.ok() && (!on_disk || owner)) {
        return report(file);
    }

    int status = 0;
    std::vector<std::string> removed;
    const auto note = [&status](const Failure &failure) {
        const int code = report(failure);
        status = status != 0 ? status : code;
    };
    if (file.ok()) {
        const Status gone = call_library("cannot remove the registry entry", [&] {
            return cert_util_remove_cert_from_cnf(id.c_str());
        });
        if (gone.ok()) {
            removed.push_back("registry entry");
        } else {
            note(gone.failure());
        }
    } else {
        note(file.failure());
    }
    if (record.ok()) {
        const Status gone = call_library("cannot remove the properties", [&] {
            return cert_util_remove_cert_from_properties(id.c_str());
        });
        if (gone.ok()) {
            removed.push_back("properties");
        } else {
            note(gone.failure());
        }
    } else {
        note(record.failure());
    }
    if (!inside_store_folder(name)) {
        note({1, "not removing '" + printable(path) + "': it is not in the store folder"});
    } else if (owner) {
        note({1, "not removing '" + printable(path) + "': it is the file of " +
                     quoted(*owner)});
    } else if (!on_disk) {
        note({1, "no certificate file '" + printable(path) + "'"});
    } else if (Status gone = remove_file_durably(path); !gone.ok()) {
        note(gone.failure());
    } else {
        removed.push_back(printable(path));
    }
    if (!removed.empty()) {
        printf("removed %s: %s\n", quoted(id).c_str(), join(removed, ", ").c_str());
    }
    return status;
}

int run_remove(const CommandLine &line) {
    RemoveOptions options;
    options.id = line.arguments[0];
    return remove(options);
}

}  // namespace

const Command kRemoveCommand = {
    "remove", run_remove, "remove ID", "remove a certificate",
    "Removes the registry entry, the properties and the certificate file of\n"
    "ID.  What is missing is reported and the rest still removed.\n",
    {}, 1, false};

}  // namespace certstore
