// SPDX-License-Identifier: MIT
// certstore install: install a certificate under an id.
#include "certstore.h"

#include "cert_util.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {

// Takes one certificate from a file and enters it in the store as three parts: a file in the store
// folder, the derived properties and a registry entry. run_install() fills the options, and
// install() has read_candidate() parse and check the input, then compares it with the store's
// records and registry before the three writes. These run in a fixed order, and a failing one
// takes back those before it in reverse. The same PropertyValues serves the duplicate check, the
// file's contents, the stored properties and the final message.
struct InstallOptions {
    std::string id;
    std::string file;
    bool ca = false;
    bool first = false;  // a file of several certificates: take the first
};

// The certificate of the file at path, and its properties.
struct Candidate {
    X509Ptr cert;
    PropertyValues values;
};

Result<Candidate> read_candidate(const std::string &path, bool ca, bool first) {
    CertificateFileOptions reading;
    reading.first = first;
    reading.first_option = "--first";
    Result<X509Ptr> cert = read_certificate_file(path, reading);
    if (!cert.ok()) {
        return cert.failure();
    }
    Candidate candidate;
    candidate.cert = std::move(cert.value());
    candidate.values = derive_properties(candidate.cert.get(),
                                         ca ? cert_util_type_ca() : cert_util_type_cert());
    const PropertyValues &v = candidate.values;
    const Status valid = call_library("field too long", [&] {
        return cert_util_validate_dn(v[kSubjectST].c_str(), v[kSubjectL].c_str(),
                                     v[kSubjectO].c_str(), v[kSubjectOU].c_str(),
                                     v[kSubjectCN].c_str());
    });
    if (!valid.ok()) {
        // The library's failure code is passed on unchanged; only the message gains the path, so
        // the caller can still tell the cause by its code.
        return Failure{valid.failure().code,
                       "the subject of '" + path + "' is refused: " + valid.failure().message};
    }
    return candidate;
}

Status store_properties(const std::string &id, const PropertyValues &v) {
    return call_library("cannot store the properties", [&] {
        // The library takes the values by position, so v has to hold them in the order of its
        // indexes, 0 to 24. A property that is added or moved must be changed here as well.
        return cert_util_set_properties(
            id.c_str(), v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
            v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(),
            v[9].c_str(), v[10].c_str(), v[11].c_str(), v[12].c_str(),
            v[13].c_str(), v[14].c_str(), v[15].c_str(), v[16].c_str(),
            v[17].c_str(), v[18].c_str(), v[19].c_str(), v[20].c_str(),
            v[21].c_str(), v[22].c_str(), v[23].c_str(), v[24].c_str());
    });
}

// Reports an undo step of a failed install that failed itself.
void undone(const Status &undo) {
    // The message goes to stderr and nothing is returned, so install() still ends with the error
    // that started the undo and not with this one.
    if (!undo.ok()) {
        fprintf(stderr, "certstore: undoing the install failed: %s\n",
                printable(undo.failure().message).c_str());
    }
}

// Removes the properties stored by a failed install.
void undo_properties(const std::string &id) {
    undone(call_library("cannot remove the properties", [&] {
        return cert_util_remove_cert_from_properties(id.c_str());
    }));
}

int install(const InstallOptions &options) {
    const std::string &id = options.id;
    Result<Candidate> candidate = read_candidate(options.file, options.ca, options.first);
    if (!candidate.ok()) {
        return report(candidate);
    }
    const PropertyValues &v = candidate.value().values;

    Result<Store> store = read_store();
    if (!store.ok()) {
        return report(store);
    }
    // A certificate installed already (same serial and issuer) is refused
    // under any id; an id in use takes no other certificate.
    for (const Record &record : store.value().records) {
        // This runs before the check of the id, so installing the same certificate again under its
        // own id gives CERT_UTIL_ALREADY_INSTALLED and not the general code 1 used below.
        if (same_identity(record, v)) {
            return report(Failure{CERT_UTIL_ALREADY_INSTALLED,
                                  "This certificate is already installed"});
        }
    }
    const RegistryEntries &registry = store.value().registry;
    const bool registered = find_file(registry, id) != nullptr;
    // Either trace blocks the id: a registry entry without properties counts as in use, and so
    // does a record without an entry.
    if (registered || find_record(store.value().records, id) != nullptr) {
        return report(Failure{1, "certificate id " + quoted(id) +
                                     " is in use already; remove it first"});
    }
    const std::string name = store_file_name(id);
    const std::string final_path = registered_path(name);
    // A free id does not mean a free file. The registry may tie the same path to another id, and
    // the message then names that id.
    const std::optional<std::string> owner = other_owner(registry, id, final_path);
    if (owner) {
        return report(Failure{1, "'" + printable(final_path) + "' is the file of " +
                                     quoted(*owner) + " already; choose another id"});
    }
    struct stat st {};
    // The undo steps below delete final_path, so it must not have existed before this install, or
    // a failure would destroy a file that is not ours. lstat() also finds a dangling symbolic
    // link.
    if (lstat(final_path.c_str(), &st) == 0) {
        return report(Failure{1, "'" + printable(final_path) +
                                     "' exists already but is not registered; remove it first"});
    }

    // Each step below is undone when a later one fails.
    if (Status written = write_file_durably(final_path, v[kPem], store_file_owner(),
                                            Publish::kCreate);
        !written.ok()) {
        return report(written);
    }
    // Only the file has been written by now, so it is the only part to take back.
    if (Status stored = store_properties(id, v); !stored.ok()) {
        undone(remove_file_durably(final_path));
        return report(stored);
    }
    const Status added = call_library("cannot add the registry entry", [&] {
        // The entry gets the bare name, not the full path. registered_path() made final_path from
        // the same name, which keeps the entry and the written file together.
        return cert_util_add_cert_to_cnf(id.c_str(), name.c_str());
    });
    if (!added.ok()) {
        undo_properties(id);
        undone(remove_file_durably(final_path));
        return report(added);
    }
    printf("installed %s (%s, CN=%s) as %s\n", quoted(id).c_str(), v[kType].c_str(),
           printable(v[kSubjectCN]).c_str(), printable(final_path).c_str());
    return 0;
}

int run_install(const CommandLine &line) {
    InstallOptions options;
    // Indexes 0 and 1 rely on the argument count of 2 in kInstallCommand; the flag names below
    // must match its option list.
    options.id = line.arguments[0];
    options.file = line.arguments[1];
    options.ca = line.has("--ca");
    options.first = line.has("--first");
    return install(options);
}

}  // namespace

const Command kInstallCommand = {
    "install", run_install, "install ID FILE [--ca] [--first]",
    "install a certificate under ID",
    "Reads the certificate of FILE (PEM or DER; a regular file of at most\n"
    "1 MiB holding one certificate), derives its 25 properties,\n"
    "checks the subject's field lengths, copies the certificate into the\n"
    "store folder (under a file name derived from ID that never leaves the\n"
    "folder, owned and moded like the registry), stores the properties and\n"
    "adds the registry entry.  A failing step undoes the earlier ones.  A\n"
    "certificate that is installed already (same serial and issuer) is\n"
    "refused with status 8; an ID in use by another certificate is refused.\n"
    "--ca     install it as a CA certificate (type \"ca\")\n"
    "--first  FILE may hold several PEM certificates: install the first\n",
    {{"--ca", false}, {"--first", false}}, 2, true};

}  // namespace certstore
