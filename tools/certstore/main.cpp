// SPDX-License-Identifier: MIT
// certstore: see and change the device's certificate store from the shell.
#include "certstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

namespace certstore {
namespace {

const char kForms[] =
    "Derived properties (written by install, shown by show and list):\n"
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

struct Command {
    const char *usage;
    const char *summary;
    const char *details;
    std::vector<const char *> flags;   // options without a value
    std::vector<const char *> valued;  // options with a value
    std::size_t arguments;
    bool forms;  // its help explains the textual forms of the properties
};

const std::map<std::string, Command> &commands() {
    static const std::map<std::string, Command> kCommands = {
        {"init",
         {"init", "create the store's folders and files where missing",
          "Creates what the library needs but never creates itself, where it is\n"
          "missing: the store, CA, CRL and configuration folders under /etc/certs/,\n"
          "the registry holding only its group line, and an empty properties\n"
          "file.  An existing store is left as it is.\n",
          {}, {}, 0, false}},
        {"list",
         {"list [--json]", "one row per installed certificate",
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
          {"--json"}, {}, 0, false}},
        {"show",
         {"show ID [--pem] [--json]", "every property of one certificate",
          "Shows the registry file, the key engine and every property of the\n"
          "certificate ID.\n"
          "--pem   also the PEM text\n"
          "--json  one object: id, reserved (a reserved device-ID reference),\n"
          "        file, key_engine, secure_element and properties (the keys\n"
          "        below; pem only with --pem).\n",
          {"--pem", "--json"}, {}, 1, true}},
        {"install",
         {"install ID FILE.pem [--ca]", "install a certificate under ID",
          "Reads the first certificate of FILE.pem, derives its 25 properties,\n"
          "checks the subject's field lengths, copies the certificate into the\n"
          "store folder (under a file name derived from ID that never leaves the\n"
          "folder, owned and moded like the registry), stores the properties and\n"
          "adds the registry entry.  A failing step undoes the earlier ones.  A\n"
          "certificate that is installed already (same serial and issuer) is\n"
          "refused with status 8; an ID in use by another certificate is refused.\n"
          "--ca    install it as a CA certificate (type \"ca\")\n",
          {"--ca"}, {}, 2, true}},
        {"remove",
         {"remove ID", "remove a certificate",
          "Removes the registry entry, the properties and the certificate file of\n"
          "ID.  What is missing is reported and the rest still removed.\n",
          {}, {}, 1, false}},
        {"engine",
         {"engine ID", "print the key engine of a certificate",
          "Prints \"e4sss\" when the key of certificate ID lives in the secure element\n"
          "(the device-ID marker in its subjectAltName), and nothing otherwise.\n",
          {}, {}, 1, false}},
        {"check",
         {"check [--expiring DAYS]", "health check of the whole store",
          "Reports, one line each: registry entries without properties or without\n"
          "their file, properties without a registry entry, properties that cannot\n"
          "be read whole, a \"pem\" property that does not parse, and certificates\n"
          "expired or expiring within DAYS days (default 30).  Exit status 0 when\n"
          "clean, 1 otherwise.\n",
          {}, {"--expiring"}, 0, false}},
    };
    return kCommands;
}

void print_main_help() {
    printf("Usage: certstore COMMAND [ARGUMENTS]\n"
           "See and change the certificate store under /etc/certs/.\n\nCommands:\n");
    for (const auto &[name, command] : commands()) {
        printf("  %-27s %s\n", command.usage, command.summary);
    }
    printf("\n  certstore COMMAND --help   help on one command\n"
           "  certstore --version        the version\n\n"
           "Exit status: 0 on success, otherwise the library's error code: 4 for an\n"
           "unknown certificate id, 8 for a certificate that is installed already,\n"
           "1 for every other failure.  Failures are reported on stderr.\n\n%s",
           kForms);
}

void print_command_help(const Command &command) {
    printf("Usage: certstore %s\n%s", command.usage, command.details);
    if (command.forms) {
        printf("\n%s", kForms);
    }
}

bool contains(const std::vector<const char *> &names, const std::string &name) {
    for (const char *n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

int usage_error(const std::string &command, const std::string &message) {
    fprintf(stderr, "certstore: %s\n", message.c_str());
    fprintf(stderr, "Try 'certstore %s--help'.\n",
            command.empty() ? "" : (command + " ").c_str());
    return 1;
}

bool parse_days(const std::string &text, long *days) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *days = strtol(text.c_str(), nullptr, 10);
    return *days <= 36500;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        print_main_help();
        return 1;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_main_help();
        return 0;
    }
    if (name == "--version") {
        printf("certstore %s\n", CERTSTORE_VERSION);
        return 0;
    }
    const auto found = commands().find(name);
    if (found == commands().end()) {
        return usage_error("", "unknown command '" + name + "'");
    }
    const Command &command = found->second;

    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;
    bool only_arguments = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (only_arguments || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_arguments = true;
            continue;
        }
        if (arg == "--help") {
            print_command_help(command);
            return 0;
        }
        std::string value;
        const std::string::size_type equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (contains(command.flags, arg)) {
            if (equals != std::string::npos) {
                return usage_error(name, "option '" + arg + "' takes no value");
            }
            options[arg] = "";
        } else if (contains(command.valued, arg)) {
            if (equals == std::string::npos) {
                if (i + 1 >= argc) {
                    return usage_error(name, "option '" + arg + "' needs a value");
                }
                value = argv[++i];
            }
            options[arg] = value;
        } else {
            return usage_error(name, "unknown option '" + arg + "' for " + name);
        }
    }
    if (arguments.size() != command.arguments) {
        return usage_error(name, std::string("usage: certstore ") + command.usage);
    }

    capture_library_log();
    if (name == "init") {
        return cmd_init();
    }
    if (name == "list") {
        return cmd_list(options.count("--json") != 0);
    }
    if (name == "show") {
        return cmd_show(arguments[0], options.count("--pem") != 0,
                        options.count("--json") != 0);
    }
    if (name == "install") {
        return cmd_install(arguments[0], arguments[1], options.count("--ca") != 0);
    }
    if (name == "remove") {
        return cmd_remove(arguments[0]);
    }
    if (name == "engine") {
        return cmd_engine(arguments[0]);
    }
    long days = 30;
    if (options.count("--expiring") != 0 && !parse_days(options["--expiring"], &days)) {
        return usage_error(name, "DAYS must be a whole number from 0 to 36500");
    }
    return cmd_check(days);
}

}  // namespace
}  // namespace certstore

int main(int argc, char **argv) { return certstore::run(argc, argv); }
