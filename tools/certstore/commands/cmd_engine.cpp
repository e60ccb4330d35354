// SPDX-License-Identifier: MIT
// certstore engine: the key engine of one certificate.
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "store/records.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include <stdio.h>

namespace certstore {
namespace {

struct EngineOptions {
    std::string id;
};

int engine(const EngineOptions &options) {
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("engine", options.id, lock.failure()));
    }
    // Only a placeholder, since a Result holds either a value or a failure; the lambda replaces
    // it. Its value may be read only once read.ok() holds.
    Result<std::string> told = fail("");
    // The entry and the record from one view of the store.
    const Status read = read_consistently([&]() -> Status {
        // Only the success of this lookup counts, the file name is not used: an ID that fails here
        // is reported before key_engine() is asked.
        if (Result<std::string> file = registered_file(options.id); !file.ok()) {
            return file.failure();
        }
        told = key_engine(options.id);
        return told.ok() ? success() : Status(told.failure());
    });
    if (!read.ok()) {
        return report(about("engine", options.id, read.failure()));
    }
    // No engine is a success too: nothing is printed and the exit status is 0, so a caller has to
    // look at the output to tell the cases apart.
    if (!told.value().empty()) {
        printf("%s\n", told.value().c_str());
    }
    return 0;
}

int run_engine(const CommandLine &line) {
    EngineOptions options;
    options.id = line.arguments[0];
    return engine(options);
}

}  // namespace

const Command kEngineCommand = {
    "engine",
    run_engine,
    "engine ID",
    "print the key engine of a certificate",
    "Prints \"e4sss\" when the key of certificate ID lives in the secure element\n"
    "(the device-ID marker in its subjectAltName), and nothing otherwise.\n",
    {},
    1,
    false};

}  // namespace certstore
