// SPDX-License-Identifier: MIT
// certstore __complete WHAT: the words that the shell's completion offers
// (tools/certstore/completion/certstore.bash asks for them).
//
// Completion runs at every press of the tab key, so it must answer at once:
// it takes neither the store lock nor the library's service lock, and reads
// only the registry (which the library reads without a lock) and, for the
// CRL issuers, the registered files and the CRL file, each bounded as the
// other commands read them.  Whatever cannot be read gives no words and no
// message.
#include "c_objects.h"
#include "commands/command.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/records.h"
#include "store/store_file.h"

#include <openssl/x509.h>

#include <stdio.h>
#include <string.h>

#include <set>

namespace certstore {
namespace {

// Words end with a NUL: an id may hold any other byte, a line feed too.
void put_word(const std::string &word) {
    fwrite(word.data(), 1, word.size(), stdout);
    fputc('\0', stdout);
}

// The certificate that the registry entry of an id names, if it can be read
// as a certificate of the store.
X509Ptr registered_certificate(const std::string &file_name) {
    const std::string path = registered_path(file_name);
    if (!inside_store_folder(file_name) || is_store_own_file(path)) {
        return nullptr;
    }
    Result<X509Ptr> cert = read_certificate_file(path);
    return cert.ok() ? std::move(cert.value()) : nullptr;
}

// The ids of the registry whose certificate's key signed a CRL of the CRL
// file (as crl_issuers() matches them): what `crl remove` takes.
void put_crl_issuers(const RegistryEntries &registry) {
    const Result<std::vector<CrlPtr>> crls = read_crl_file();
    if (!crls.ok() || crls.value().empty()) {
        return;
    }
    std::vector<StoreCa> cas;
    for (const auto &[id, file_name] : registry) {
        X509Ptr cert = registered_certificate(file_name);
        if (cert && X509_check_ca(cert.get()) != 0) {
            cas.push_back(StoreCa{id, std::move(cert)});
        }
    }
    std::set<std::string> offered;
    for (const CrlPtr &crl : crls.value()) {
        for (const std::string &id : crl_issuers(crl.get(), cas)) {
            if (offered.insert(id).second) {
                put_word(id);
            }
        }
    }
}

}  // namespace

int complete(int argc, char **argv, const std::vector<const Command *> &commands) {
    const std::string what = argc > 2 ? argv[2] : "";
    if (what == "commands") {
        for (const Command *command : commands) {
            put_word(command->name);
        }
        put_word("help");
        return 0;
    }
    if (what == "options" && argc > 3) {
        // A valued option ends with '=', so that the shell knows to pass
        // over its value.
        for (const Command *command : commands) {
            if (strcmp(command->name, argv[3]) != 0) {
                continue;
            }
            for (const Option &option : command->options) {
                put_word(std::string(option.name) + (option.valued ? "=" : ""));
            }
            put_word("--help");
        }
        return 0;
    }
    if (what == "ids" || what == "crl-issuers") {
        capture_library_log();
        const Result<RegistryEntries> registry = read_registry();
        if (!registry.ok()) {
            return 1;
        }
        if (what == "crl-issuers") {
            put_crl_issuers(registry.value());
            return 0;
        }
        for (const auto &entry : registry.value()) {
            put_word(entry.first);
        }
        return 0;
    }
    fprintf(stderr, "certstore: %s takes commands, options COMMAND, ids or crl-issuers\n",
            kCompleteCommand);
    return 1;
}

}  // namespace certstore
