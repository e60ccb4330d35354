// SPDX-License-Identifier: MIT
// certstore export: one certificate, or every CA as one bundle, for other
// programs to read.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/ca_folder.h"
#include "store/records.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

namespace certstore {
namespace {

// run_export() ensures that der is set only together with id, since the bundle has no DER form. An
// unset output means stdout.
struct ExportOptions {
    std::optional<std::string> id;  // unset: the CA bundle
    bool der = false;
    std::optional<std::string> output;
};

// The certificate of id as PEM or DER.
Result<std::string> exported_certificate(const std::string &id, bool der,
                                         const std::vector<Record> &records) {
    const Result<X509Ptr> cert = record_certificate(id, records);
    if (!cert.ok()) {
        return cert.failure();
    }
    std::string out = der ? der_bytes(cert.value().get()) : pem_text(cert.value().get());
    // No certificate encodes to zero bytes, so an empty text can only mean that the encoding
    // failed.
    if (out.empty()) {
        return fail("OpenSSL cannot encode its certificate");
    }
    return out;
}

// Every CA of the store, by id, as one PEM text: the form of a CAfile.
// Only the PEM blocks: no id (outside text) stands in the bundle.  Each
// CA's certificate is its registered file, read once; of the records only
// the type is read.
Result<std::string> ca_bundle() {
    std::string bundle;
    const Status read = read_consistently([&bundle]() -> Status {
        // Starts afresh on each run of the lambda, so a repeated read cannot append the CAs twice.
        bundle.clear();
        const Result<Store> store = read_store(KeySet().set(prop::type));
        if (!store.ok()) {
            return store.failure();
        }
        std::vector<std::pair<std::string, X509Ptr>> cas;
        std::vector<std::string> unreadable;
        for (const Record &record : store.value().records) {
            if (!record.id || record.value(prop::type) != cert_util_type_ca()) {
                continue;
            }
            const std::string *file = find_file(store.value().registry, *record.id);
            // A CA without a registry entry is turned into a failed Result, so that it takes the
            // same path as a file that cannot be read.
            Result<X509Ptr> cert = file != nullptr ? read_certificate_file(registered_path(*file))
                                                   : Result<X509Ptr>(fail("not registered"));
            if (cert.ok()) {
                cas.emplace_back(*record.id, std::move(cert.value()));
            } else {
                // The loop goes on after a bad CA, so that one message can name all of them.
                unreadable.push_back(quoted(*record.id));
            }
        }
        std::sort(unreadable.begin(), unreadable.end());
        // One bad CA fails the whole export instead of being left out: with the CAs a, b and c, of
        // which b and c are unreadable, nothing is written and the message names b and c.
        if (!unreadable.empty()) {
            return fail("cannot export the CA bundle: no readable certificate in the CA " +
                        join(unreadable, ", ") + " (see certstore check)");
        }
        // Compares the ids alone. Byte order puts "B" before "a" and does not depend on the
        // locale, so the same CAs give the same bundle whatever their order in the store.
        std::sort(cas.begin(), cas.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &ca : cas) {
            bundle += pem_text(ca.second.get());
        }
        return success();
    });
    if (!read.ok()) {
        return read.failure();
    }
    // An empty bundle is still a success, with empty output. The warning stands outside the
    // lambda, so it appears once however often the store is read.
    if (bundle.empty()) {
        warn("the store holds no CA: the bundle is empty");
    }
    return bundle;
}

int export_store(const ExportOptions &options) {
    const auto failed = [&](const Failure &failure) {
        return report(options.id ? about("export", *options.id, failure) : failure);
    };
    // Checked before the lock is taken or anything is read, as the answer depends on the options
    // and stdout alone.
    if (options.der && !options.output && isatty(STDOUT_FILENO)) {
        // DER is binary, its strings are the certificate's own: not for a
        // terminal to interpret.
        return failed(fail("DER is not written to a terminal: name a file with --output"));
    }
    // Declared outside the block below so that it outlives the lock. The block's end releases the
    // store before any output, and a slow reader of a pipe or a slow disk does not keep other
    // commands waiting.
    std::string contents;
    {
        const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
        if (!lock.ok()) {
            return failed(lock.failure());
        }
        Result<std::string> exported = fail("");
        if (options.id) {
            Result<std::vector<Record>> records = read_all_records();
            if (!records.ok()) {
                return failed(records.failure());
            }
            exported = exported_certificate(*options.id, options.der, records.value());
        } else {
            exported = ca_bundle();
        }
        if (!exported.ok()) {
            return failed(exported.failure());
        }
        contents = std::move(exported.value());
    }
    if (!options.output) {
        // Written by length, because DER may contain zero bytes at which a string function would
        // stop.
        fwrite(contents.data(), 1, contents.size(), stdout);
        return 0;
    }
    if (Status written = write_output_file(*options.output, contents); !written.ok()) {
        return failed(written.failure());
    }
    return 0;
}

int run_export(const CommandLine &line) {
    ExportOptions options;
    const bool bundle = line.has("--ca-bundle");
    // True when both or neither are given. With an ID alone it compares false with true and
    // passes; with an ID and --ca-bundle it compares true with true, with nothing at all false
    // with false, and both are refused.
    if (bundle == !line.arguments.empty()) {
        return usage_error(kExportCommand, "name either an ID or --ca-bundle");
    }
    if (!bundle) {
        options.id = line.arguments[0];
    }
    options.der = line.has("--der");
    if (bundle && options.der) {
        return usage_error(kExportCommand, "the CA bundle is PEM only: --der goes with an ID");
    }
    // "-" is standard output, as for other tools; a file of that name is
    // "./-".
    if (line.has("--output") && line.options.at("--output") != "-") {
        options.output = line.options.at("--output");
    }
    return export_store(options);
}

}  // namespace

const Command kExportCommand = {
    "export",
    run_export,
    "export ID|--ca-bundle [--der] [--output FILE]",
    "write a certificate, or the CA bundle",
    "Writes the certificate ID (its \"pem\" property) to stdout: PEM by default.\n"
    "--der          DER instead (never to a terminal)\n"
    "--ca-bundle    every CA of the store (type ca) as one PEM text, the form\n"
    "               of a CAfile, ordered by id (byte order)\n"
    "--output FILE  write FILE instead: under a temporary name in its folder,\n"
    "               synced, then renamed to FILE, mode 0644; a symbolic link at\n"
    "               FILE is refused, never written through, and so is a FILE\n"
    "               in the store's own folders (/etc/certs/mgmt/ and below).\n"
    "               \"-\" is stdout (a file named so: ./-)\n",
    {{"--der", false}, {"--ca-bundle", false}, {"--output", true}},
    1,
    false,
    true};

}  // namespace certstore
