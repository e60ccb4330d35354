// SPDX-License-Identifier: MIT
// certstore: a command line as parsed, the commands of the tool and their
// table, and the hidden command behind the shell's completion.
#ifndef CERTSTORE_COMMANDS_COMMAND_H
#define CERTSTORE_COMMANDS_COMMAND_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// A command line as parsed for one command: its arguments, and the options
// given, each with its value ("" for an option without one).
struct CommandLine {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;
    bool has(const char *option) const { return options.count(option) != 0; }
};

struct Option {
    const char *name;
    bool valued;  // takes a value: --name VALUE or --name=VALUE
};

// One command of the tool.  Its handler turns the parsed line into the
// command's own options and runs it; it returns the exit status.
struct Command {
    const char *name;
    int (*run)(const CommandLine &line);
    const char *usage;
    const char *summary;
    const char *details;
    std::vector<Option> options;
    std::size_t arguments;
    bool forms;  // its help explains the textual forms of the properties
    // The arguments may also be left out (an option names the input
    // instead): the handler checks which was given.
    bool arguments_optional = false;
    // Fewer arguments that it also takes (crl show, crl install FILE);
    // none: exactly `arguments`.
    std::optional<std::size_t> fewest_arguments = std::nullopt;
};

// The commands, one per file (cmd_<name>.cpp), in the order of the help.
extern const Command kInitCommand;
extern const Command kListCommand;
extern const Command kShowCommand;
extern const Command kInstallCommand;
extern const Command kRemoveCommand;
extern const Command kReplaceCommand;
extern const Command kApplyCommand;
extern const Command kRehashCommand;
extern const Command kEngineCommand;
extern const Command kCheckCommand;
extern const Command kVerifyCommand;
extern const Command kExportCommand;
extern const Command kCrlCommand;

// Reports a wrong command line of command on stderr; returns 1.
int usage_error(const Command &command, const std::string &message);
// The message for word, an argument too many for what ("check", "crl show"):
// named, with a hint where it begins with a dash (no option does).
std::string unexpected_argument(const std::string &word, const std::string &what);

// certstore crl install FILE, crl remove ISSUER-ID (cmd_crl_change.cpp).
int crl_install(const std::string &file);
int crl_remove(const std::string &id);

// The hidden command that the shell's completion runs (complete.cpp):
// "__complete commands", "options COMMAND", "ids", "crl-issuers" print
// those words, each ended by a NUL.  It never waits for a lock.
constexpr char kCompleteCommand[] = "__complete";
int complete(int argc, char **argv, const std::vector<const Command *> &commands);

}  // namespace certstore

#endif  // CERTSTORE_COMMANDS_COMMAND_H
