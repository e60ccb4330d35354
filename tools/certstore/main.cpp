// SPDX-License-Identifier: MIT
// certstore: see and change the device's certificate store from the shell.
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"

#include "cert_util.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace certstore {
namespace {

// Turns the command line into one call of a command's handler and its result into the exit status.
// main() takes --root off the front and sets the store before anything else runs; run() then picks
// by the first word, and run_command() parses the rest against the options and argument counts
// that the command declares. The table kCommands serves the help, the lookup and the shell
// completion alike, so a command left out of it cannot be reached. Failures come back as a status
// through the same path, and main() finishes the output last.
const char kForms[] = "Derived properties (written by install, shown by show and list):\n"
                      "  type            \"cert\", or \"ca\" with --ca\n"
                      "  serial_no       upper-case hexadecimal, two digits per byte, as\n"
                      "                  `openssl x509 -serial` prints it: 0A1B2C\n"
                      "  version         the X.509 version number: 3\n"
                      "  sign_algorithm  OpenSSL's long name: sha256WithRSAEncryption,\n"
                      "                  ecdsa-with-SHA256\n"
                      "  key             the public key (SubjectPublicKeyInfo) in base64 on one\n"
                      "                  line: the body of `openssl x509 -pubkey`\n"
                      "  key_len         the key length in bits: 2048, 256\n"
                      "  key_algorithm   OpenSSL's long name: rsaEncryption, id-ecPublicKey\n"
                      "  s_C .. s_CN,    subject and issuer attributes (C, ST, L, O, OU, CN) in\n"
                      "  i_C .. i_CN     UTF-8; repeated attributes joined with \", \"; \"\" when\n"
                      "                  absent\n"
                      "  not_before,     ISO 8601 in UTC: 2025-01-31T12:00:00Z\n"
                      "  not_after\n"
                      "  signature       lower-case hexadecimal bytes joined with ':', as in\n"
                      "                  `openssl x509 -text`: 30:45:02:21:...\n"
                      "  key_usage       OpenSSL's names joined with \", \": Digital Signature,\n"
                      "                  Key Encipherment; \"\" without the extension\n"
                      "  ext_key_usage   OpenSSL's long names joined with \", \": TLS Web Server\n"
                      "                  Authentication; \"\" without the extension\n"
                      "  pem             the certificate in PEM form\n"
                      "Object names that OpenSSL does not know are written as dotted numbers.\n";

// Every command, in the order of the help.
const std::vector<const Command *> kCommands = {
    &kInitCommand,    &kListCommand,  &kShowCommand,   &kInstallCommand, &kRemoveCommand,
    &kReplaceCommand, &kApplyCommand, &kEngineCommand, &kCheckCommand,   &kVerifyCommand,
    &kExportCommand,  &kCrlCommand,   &kRehashCommand,
};

void print_main_help() {
    printf("Usage: certstore [--root DIR] COMMAND [ARGUMENTS]\n"
           "See and change the certificate store under /etc/certs/ (with --root DIR:\n"
           "under DIR/etc/certs/, every link in it resolved as if DIR were /).\n\n"
           "Commands:\n");
    // The summaries stand in one column after the usages, as wide as the
    // longest usage that leaves them room within 80 columns; a longer usage
    // takes a line of its own, its summary the next one.
    constexpr int kMaxWidth = 36;
    // With usages of 20, 30 and 50 characters the width becomes 30, as 50 is over the limit and is
    // passed over. Summaries then start after 2 + 30 + 2 = 34 columns.
    int width = 0;
    for (const Command *command : kCommands) {
        const int length = static_cast<int>(strlen(command->usage));
        width = length <= kMaxWidth ? std::max(width, length) : width;
    }
    for (const Command *command : kCommands) {
        if (static_cast<int>(strlen(command->usage)) > width) {
            // The empty string padded to width indents the summary on its own line to the same
            // column as the others.
            printf("  %s\n  %-*s  %s\n", command->usage, width, "", command->summary);
        } else {
            printf("  %-*s  %s\n", width, command->usage, command->summary);
        }
    }
    printf("\n  certstore help COMMAND     help on one command, as COMMAND --help does\n"
           "                             (install, replace and show: with the textual\n"
           "                             forms of the 25 properties)\n"
           "  certstore --version        the version\n\n"
           "Options begin with \"--\"; a word with one dash is an argument (an id may\n"
           "begin so).  Write \"--\" before an id that begins with \"--\".\n\n"
           "Exit status: 0 on success, otherwise the library's error code: 4 for an\n"
           "unknown certificate id, 8 for a certificate that is installed already,\n"
           "1 for every other failure.  check: 0 no findings, 2 warnings only,\n"
           "3 damage, 1 when the check could not be made.  verify: 0 valid,\n"
           "5 invalid, 1 when it could not be verified.  Failures are reported\n"
           "on stderr (with --json, also as {\"error\": ...} on stdout).\n");
}

void print_command_help(const Command &command) {
    printf("Usage: certstore %s\n%s", command.usage, command.details);
    if (command.forms) {
        printf("\n%s", kForms);
    }
}

// Names are compared with their leading dashes, so a command's table must hold "--name", not
// "name". The caller has already cut off "=VALUE".
const Option *find_option(const Command &command, const std::string &name) {
    for (const Option &option : command.options) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

int unknown_command(const std::string &name) {
    report(fail("unknown command " + quoted(name)));
    fprintf(stderr, "Try 'certstore --help'.\n");
    return 1;
}

const Command *find_command(const std::string &name) {
    for (const Command *command : kCommands) {
        if (name == command->name) {
            return command;
        }
    }
    return nullptr;
}

// certstore help [COMMAND]: the general help, or that of one command.
int help(int argc, char **argv) {
    // argv[1] is "help" itself and argv[2] the command, so argv[3] is the first word too many.
    if (argc > 3) {
        fprintf(stderr, "certstore: %s\n", unexpected_argument(argv[3], "help").c_str());
        fprintf(stderr, "Try 'certstore --help'.\n");
        return 1;
    }
    // "help" is not in kCommands, so "help help" has to be caught before the lookup, which would
    // call it unknown.
    if (argc < 3 || strcmp(argv[2], "help") == 0) {
        print_main_help();
        return 0;
    }
    const Command *command = find_command(argv[2]);
    if (command == nullptr) {
        return unknown_command(argv[2]);
    }
    print_command_help(*command);
    return 0;
}

// Parses the rest of the command line for command and runs its handler.
int run_command(const Command &command, int argc, char **argv) {
    CommandLine line;
    bool only_arguments = false;
    // Words 0 and 1 are the program and the command's name; --root is gone by now.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Arguments are all words after a lone "--", and before it those that do not begin with
        // two dashes: "-", "-x" and the empty word too.
        if (only_arguments || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            line.arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_arguments = true;
            continue;
        }
        // Answered while parsing, so it needs neither a full set of arguments nor a store. A wrong
        // option earlier on the line is still reported first.
        if (arg == "--help") {
            print_command_help(command);
            return 0;
        }
        std::string value;
        // Split at the first '=' only, so a value may hold more of them: "--name=a=b" gives
        // "--name" the value "a=b". "--name=" gives an empty value, which counts as given.
        const std::string::size_type equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const Option *option = find_option(command, arg);
        if (option == nullptr) {
            return usage_error(command, "unknown option " + quoted(arg) + " for " + command.name);
        }
        if (!option->valued && equals != std::string::npos) {
            return usage_error(command, "option " + quoted(arg) + " takes no value");
        }
        if (option->valued && equals == std::string::npos) {
            if (i + 1 >= argc) {
                return usage_error(command, "option " + quoted(arg) + " needs a value");
            }
            // The next word is the value whatever it looks like, even "--help" or "--"; the
            // increment keeps the loop from reading it again.
            value = argv[++i];
        }
        // The key keeps its dashes, so handlers must ask for "--name". When an option is repeated,
        // the last value wins.
        line.options[arg] = value;
    }
    // With arguments = 2, a line needs exactly two; fewest_arguments = 1 lets one or two pass, and
    // arguments_optional also lets none pass, but not one.
    const std::size_t fewest = command.fewest_arguments.value_or(command.arguments);
    // Checked first, since the index of the first surplus word, command.arguments, exists only
    // when there are more words than that.
    if (line.arguments.size() > command.arguments) {
        return usage_error(command,
                           unexpected_argument(line.arguments[command.arguments], command.name));
    }
    if (line.arguments.size() < fewest && !(command.arguments_optional && line.arguments.empty())) {
        return usage_error(command, std::string("usage: certstore ") + command.usage);
    }
    // Must come before the first use of the store, so that what the library logs goes into the
    // failure messages.
    capture_library_log();
    // check asks itself, so that a check that cannot be made still tells
    // its monitor so.
    if (&command != &kCheckCommand) {
        if (Status folders = check_store_folders(); !folders.ok()) {
            return report(folders);
        }
    }
    const int status = command.run(line);
    struct stat st {};
    // The commands are told apart by address, which works because kCommands points to the global
    // objects instead of holding copies. errno is valid here only because lstat() ran just before
    // it in the same condition. As lstat() does not follow links, a dangling registry link counts
    // as present and gives no hint. The status of the command stays as it was.
    if (status != 0 && &command != &kInitCommand && lstat(store().registry.c_str(), &st) != 0 &&
        errno == ENOENT) {
        // On a device that has no store yet, every command fails on the
        // missing registry: say what creates it.
        fprintf(stderr, "certstore: run '%s init' to create the store\n",
                certstore_command().c_str());
    }
    return status;
}

// Takes the global option --root DIR (or --root=DIR) off the front of the
// command line, before the command: *root gets DIR.  False, reported, when
// it has no value.
bool take_root_option(std::vector<char *> *args, std::optional<std::string> *root) {
    if (args->size() < 2) {
        return true;
    }
    const std::string first = (*args)[1];
    if (first == "--root") {
        if (args->size() < 3) {
            report(fail("option '--root' needs a value"));
            fprintf(stderr, "Try 'certstore --help'.\n");
            return false;
        }
        *root = (*args)[2];
        // Both words go, so that the command moves to index 1, where run() looks for it:
        // "certstore --root /mnt list" becomes "certstore list". Only the first word is examined;
        // a later --root is left to the command's own parsing.
        args->erase(args->begin() + 1, args->begin() + 3);
    } else if (first.compare(0, 7, "--root=") == 0) {
        *root = first.substr(7);
        args->erase(args->begin() + 1);
    }
    return true;
}

// Words that are not in the table are handled before the lookup. A line without a command gets the
// same help as --help, but status 1, so that a script notices the missing word.
int run(int argc, char **argv) {
    if (argc < 2) {
        print_main_help();
        return 1;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        print_main_help();
        return 0;
    }
    if (name == "help") {
        return help(argc, argv);
    }
    if (name == "--version") {
        printf("certstore %s\n", CERTSTORE_VERSION);
        return 0;
    }
    // Bypasses run_command(), so the folder check and the hint about init do not apply to
    // completion.
    if (name == kCompleteCommand) {
        return complete(argc, argv, kCommands);
    }
    const Command *command = find_command(name);
    return command != nullptr ? run_command(*command, argc, argv) : unknown_command(name);
}

}  // namespace

std::string unexpected_argument(const std::string &word, const std::string &what) {
    // Often an option mistyped with one dash, which is an argument here (an
    // id may begin with '-').
    return "unexpected argument " + quoted(word) + " for " + what +
           (word.compare(0, 1, "-") == 0 ? " (options begin with '--')" : "");
}

// Always returns 1, so that a parser or handler can report and leave in one return statement.
int usage_error(const Command &command, const std::string &message) {
    report(fail(message));
    fprintf(stderr, "Try 'certstore %s --help'.\n", command.name);
    return 1;
}

}  // namespace certstore

int main(int argc, char **argv) {
    // A closed pipe on stdout is a write error to report, not a signal.
    signal(SIGPIPE, SIG_IGN);
    std::vector<char *> args(argv, argv + argc);
    std::optional<std::string> root;
    if (!certstore::take_root_option(&args, &root)) {
        return certstore::finish_output(1);
    }
    // Restores the null pointer that ends an argv; rest leaves it out of the count. For "certstore
    // list" args holds 3 entries and rest is 2.
    args.push_back(nullptr);
    const int rest = static_cast<int>(args.size()) - 1;
    // Read from the raw words before any parsing, so that a refused --root or a wrong command line
    // can be reported as JSON too.
    const bool json = certstore::wants_json(rest, args.data());
    int status = 0;
    certstore::Failure refused{1, ""};
    certstore::StoreContext context;
    // Without --root the store in effect is left alone. With it, the context must be set before
    // run(), as the commands find their paths through store(); a refused folder means that no
    // command runs.
    if (root && !certstore::make_store_context(*root, &context, &refused)) {
        status = certstore::report(refused);
    } else {
        if (root) {
            certstore::set_store(context);
        }
        status = certstore::run(rest, args.data());
    }
    // The inner call comes first, as it may still write the JSON error to stdout; finish_output()
    // then has the last word on the exit status.
    return certstore::finish_output(certstore::finish_failure_json(json, status));
}
