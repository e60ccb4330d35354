// SPDX-License-Identifier: MIT
// The journal's format, and reading and writing the file (see journal.h).
#include "store/journal.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"

#include "cert_util.h"
#include "file_io.h"
#include "file_trust.h"
#include "unique_fd.h"

#include <openssl/evp.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

namespace certstore {
namespace {

// Turns the journal of a store change into lines of text and back, and keeps on disk both it and
// the contents that its steps name by hash. journal_text() and parse_step() share the table
// kStepFields, which says what fields a kind of step has; reading is strict, so one field too
// many, too few or out of form refuses the whole journal. stage_contents() comes before
// write_journal(), since the journal may name only what is already synced. record_digest() and
// file_digest() give the digests by which a record or a file can be compared with a step.
constexpr char kHeader[] = "certstore-journal 2";
constexpr char kFirstHeader[] = "certstore-journal 1";

using DigestContext = std::unique_ptr<EVP_MD_CTX, FnDeleter<EVP_MD_CTX_free>>;

// Reads up to size bytes, fewer only at the end of the file; the count, or
// -1 with errno.
ssize_t read_full(int fd, char *buffer, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        const ssize_t n = read(fd, buffer + used, size - used);
        if (n < 0 && errno != EINTR) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        // An interrupted read counts as no bytes and is tried again.
        used += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return static_cast<ssize_t>(used);
}

// ---- Text ----------------------------------------------------------------------------

// Bytes that are not printable ASCII, a space, '%' and '=' as %XX.
std::string escape(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The format's own separators must not occur in a value: split_lines() cuts at line feeds,
        // parse_step() at spaces, split_field() at '=', and '%' starts an escape. So "my ca"
        // becomes "my%20ca", and the UTF-8 bytes C3 A9 become "%C3%A9".
        if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Undoes escape(), taking lower-case digits too. A '%' without two hexadecimal digits after it
// spoils the whole text: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" gives nothing.
std::optional<std::string> unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) ||
            !g_ascii_isxdigit(text[i + 2])) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                        g_ascii_xdigit_value(text[i + 2])));
        i += 2;
    }
    return out;
}

// Lower case only, the form file_digest() writes, because digests are compared as text: the same
// hash in capitals would count as another.
bool is_sha256(const std::string &text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The lines of text, each ended by a line feed; nothing if the last is not.
std::optional<std::vector<std::string>> split_lines(const std::string &text) {
    // Without its final line feed the last line may be cut short, and half a step must not pass
    // for a whole one. What is returned holds at least one line, which parse_journal() relies on.
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "key=value" with value unescaped.
bool split_field(const std::string &field, std::string *key, std::string *value) {
    const std::string::size_type equals = field.find('=');
    // The first '=' divides the field. An empty key is refused; an empty value is not, and is left
    // to the caller to judge. Neither output is touched on failure.
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    const std::optional<std::string> unescaped = unescape(field.substr(equals + 1));
    if (!unescaped) {
        return false;
    }
    *key = field.substr(0, equals);
    *value = *unescaped;
    return true;
}

// What a kind of step is called in the journal and which fields its line holds. journal_text() and
// parse_step() both go by it, so a field switched on here is both written and looked for.
struct StepFields {
    StepKind kind;
    const char *name;
    bool path, file, sha256, old_sha256;
};

constexpr StepFields kStepFields[] = {
    {StepKind::kCreateFile, "create-file", true, false, true, false},
    {StepKind::kReplaceFile, "replace-file", true, false, true, true},
    {StepKind::kRemoveFile, "remove-file", true, false, true, false},
    {StepKind::kAddEntry, "add-entry", false, true, false, false},
    {StepKind::kRemoveEntry, "remove-entry", false, true, false, false},
    {StepKind::kStoreRecord, "store-record", false, false, true, false},
    {StepKind::kRemoveRecord, "remove-record", false, false, true, false},
    {StepKind::kReplaceRecord, "replace-record", false, false, true, true},
    {StepKind::kSyncCaFolder, "sync-ca-folder", false, false, false, false},
    {StepKind::kRecordCrlFile, "record-crl-file", false, false, false, false},
};

constexpr std::size_t kMaxStagedBytes = 16 * 1024 * 1024;

const StepFields &fields_of(StepKind kind) {
    for (const StepFields &f : kStepFields) {
        if (f.kind == kind) {
            return f;
        }
    }
    // A kind without a row would be written as create-file, so a new StepKind needs its row in the
    // table.
    return kStepFields[0];
}

std::optional<Step> parse_step(const std::string &line) {
    // Values have their spaces escaped, so a space here divides fields. Two in a row make an empty
    // word, which split_field() refuses.
    GStrv words = g_strsplit(line.c_str(), " ", -1);
    const std::unique_ptr<gchar *, FnDeleter<g_strfreev>> owned(words);
    std::string key;
    std::string value;
    if (words[0] == nullptr || !split_field(words[0], &key, &value) || key != "step") {
        return std::nullopt;
    }
    const StepFields *f = nullptr;
    for (const StepFields &candidate : kStepFields) {
        f = value == candidate.name ? &candidate : f;
    }
    if (f == nullptr) {
        return std::nullopt;
    }
    Step step{f->kind, {}, {}, {}, {}, {}};
    std::map<std::string, std::string> given;
    for (GStrv word = words + 1; *word != nullptr; ++word) {
        // A field given twice is refused, not overwritten.
        if (!split_field(*word, &key, &value) || !given.emplace(key, value).second) {
            return std::nullopt;
        }
    }
    // Moves a field from given to *out. A wanted field that is absent fails unless optional; one
    // not wanted is left in given and reported as fine, so that the test for an empty given after
    // the calls refuses it along with fields of unknown names.
    const auto take = [&given](bool wanted, const char *name, bool optional,
                               std::optional<std::string> *out) {
        const auto found = given.find(name);
        if (!wanted || found == given.end()) {
            return !wanted || optional;
        }
        *out = found->second;
        given.erase(found);
        return true;
    };
    std::optional<std::string> path;
    std::optional<std::string> file;
    std::optional<std::string> id;
    // An id may be left out but not be empty, as step.id uses the empty string for no id. A
    // remove-record may come without its digest, which Step::remove_record() allows.
    if (!take(true, "id", true, &id) || (id && id->empty()) ||
        !take(f->path, "path", false, &path) || !take(f->file, "file", false, &file) ||
        !take(f->sha256, "sha256", f->kind == StepKind::kRemoveRecord, &step.sha256) ||
        !take(f->old_sha256, "old-sha256", false, &step.old_sha256) || !given.empty()) {
        return std::nullopt;
    }
    step.path = store().from_journal_name(path.value_or(""));
    step.file_name = file.value_or("");
    step.id = id.value_or("");
    // Having the field is not enough: "file=" with nothing after it, a path that maps to nothing
    // or a digest of another form refuses the step.
    if ((f->path && step.path.empty()) || (f->file && step.file_name.empty()) ||
        (step.sha256 && !is_sha256(*step.sha256)) ||
        (step.old_sha256 && !is_sha256(*step.old_sha256))) {
        return std::nullopt;
    }
    return step;
}

std::optional<Journal> parse_current(const std::vector<std::string> &lines) {
    // The header and three fields, in this order; a journal with no steps is still well formed.
    if (lines.size() < 4) {
        return std::nullopt;
    }
    std::string values[3];
    const char *keys[] = {"command", "id", "no-return"};
    for (int i = 0; i < 3; ++i) {
        std::string key;
        if (!split_field(lines[1 + i], &key, &values[i]) || key != keys[i]) {
            return std::nullopt;
        }
    }
    Journal journal;
    if (values[0] == "install") {
        journal.command = CommandKind::kInstall;
    } else if (values[0] == "remove") {
        journal.command = CommandKind::kRemove;
    } else if (values[0] == "replace") {
        journal.command = CommandKind::kReplace;
    } else if (values[0] == "rehash") {
        journal.command = CommandKind::kRehash;
    } else if (values[0] == "crl-install") {
        journal.command = CommandKind::kCrlInstall;
    } else if (values[0] == "crl-remove") {
        journal.command = CommandKind::kCrlRemove;
    } else if (values[0] == "apply") {
        journal.command = CommandKind::kApply;
    } else {
        return std::nullopt;
    }
    journal.id = values[1];
    const std::size_t most = journal.command == CommandKind::kApply ? kMaxApplySteps : kMaxSteps;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        std::optional<Step> step = parse_step(lines[i]);
        // An apply's steps each name their id, but for those that are
        // about the whole store (the CA folder, the CRL file and its
        // record); no other journal's step names one.
        const bool whole_store =
            step && (step->kind == StepKind::kSyncCaFolder ||
                     step->kind == StepKind::kRecordCrlFile || step->path == store().crl_file);
        if (!step || journal.steps.size() == most ||
            (journal.command == CommandKind::kApply ? step->id.empty() && !whole_store
                                                    : !step->id.empty())) {
            return std::nullopt;
        }
        journal.steps.push_back(std::move(*step));
    }
    // "end" leaves no_return unset. A number must be written as std::to_string() writes it, and
    // six digits at most keep std::stoul() from overflowing. With 3 steps, 0 to 3 are accepted; 4
    // and 03 are not.
    if (values[2] != "end") {
        const std::string &n = values[2];
        if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos ||
            (n.size() > 1 && n[0] == '0') || std::stoul(n) > journal.steps.size()) {
            return std::nullopt;
        }
        journal.no_return = std::stoul(n);
    }
    return journal;
}

// The first format: eight fields in any order, each once.
std::optional<Journal> parse_first(const std::vector<std::string> &lines) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string key;
        std::string value;
        if (lines[i].empty()) {
            continue;
        }
        if (!split_field(lines[i], &key, &value) || !fields.emplace(key, value).second) {
            return std::nullopt;
        }
    }
    bool flags[4] = {};
    const char *flag_keys[] = {"had_entry", "had_record", "had_file", "keep_file"};
    for (int i = 0; i < 4; ++i) {
        const auto found = fields.find(flag_keys[i]);
        if (found == fields.end() || (found->second != "0" && found->second != "1")) {
            return std::nullopt;
        }
        flags[i] = found->second == "1";
    }
    const auto command = fields.find("command");
    const auto id = fields.find("id");
    const auto file = fields.find("file");
    const auto path = fields.find("path");
    // Eight fields, with the four flags and these four present, leave no room for an unknown one.
    // The path must also be the one that file leads to now; otherwise the steps below, built from
    // file, would act on another place than the journal names.
    if (fields.size() != 8 || command == fields.end() || id == fields.end() ||
        file == fields.end() || path == fields.end() || path->second.empty() ||
        store().from_journal_name(path->second) != registered_path(file->second)) {
        return std::nullopt;
    }
    const auto [had_entry, had_record, had_file, keep_file] = flags;
    Journal journal;
    journal.version = 1;
    journal.id = id->second;
    const std::string &name = file->second;
    if (command->second == "install") {
        // Undone: what was not there before goes again, in reverse order.
        journal.command = CommandKind::kInstall;
        // A flag of 1 means that the part was there before the install and must outlive its
        // undoing, so it gets no step. With had_file=1, had_record=0 and had_entry=0 the steps are
        // store-record and add-entry, undone in the order entry, record.
        if (!had_file) {
            journal.steps.push_back({StepKind::kCreateFile, registered_path(name), {}, {}, {}, {}});
        }
        if (!had_record) {
            journal.steps.push_back({StepKind::kStoreRecord, {}, {}, {}, {}, {}});
        }
        if (!had_entry) {
            journal.steps.push_back(Step::add_entry(name));
        }
    } else if (command->second == "remove") {
        // Finished: whatever of the three parts is still there goes.
        journal.command = CommandKind::kRemove;
        // With 0 no step lies before the point of no return, so the remove is finished, not
        // undone; the install above leaves it unset.
        journal.no_return = 0;
        journal.steps.push_back(Step::remove_entry(name));
        journal.steps.push_back(Step::remove_record(std::nullopt));
        if (!keep_file) {
            journal.steps.push_back({StepKind::kRemoveFile, registered_path(name), {}, {}, {}, {}});
        }
    } else {
        return std::nullopt;
    }
    return journal;
}

std::string journal_problem(const std::string &problem) {
    return "the journal " + journal_path() + " " + problem + "; check the store and remove it";
}

// file_digest() hashes these words for a special file, so changing one changes the digest that a
// step is compared with.
std::string type_name(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "not a regular file";
    }
}

}  // namespace

std::string journal_path() { return store().journal; }

// parse_current() has its own list of these words; a new command must be added to both, or its
// journal is written and then not understood.
const char *command_name(CommandKind kind) {
    switch (kind) {
    case CommandKind::kInstall:
        return "install";
    case CommandKind::kRemove:
        return "remove";
    case CommandKind::kReplace:
        return "replace";
    case CommandKind::kRehash:
        return "rehash";
    case CommandKind::kCrlInstall:
        return "crl-install";
    case CommandKind::kCrlRemove:
        return "crl-remove";
    case CommandKind::kApply:
        return "apply";
    }
    return "?";
}

// An apply's steps carry their own ids; in other journals the step's id is empty and the journal's
// applies instead.
const std::string &id_of(const Journal &journal, const Step &step) {
    return step.id.empty() ? journal.id : step.id;
}

const char *step_name(StepKind kind) { return fields_of(kind).name; }

// The values follow the order of Step's members: kind, path, file name, digest, old digest, id.
// These makers leave the id empty; for an apply it has to be set afterwards, or parse_current()
// refuses the step unless it is about the whole store.
Step Step::create_file(std::string path, std::string sha256) {
    return {StepKind::kCreateFile, std::move(path), {}, std::move(sha256), {}, {}};
}
Step Step::replace_file(std::string path, std::string sha256, std::string old_sha256) {
    return {StepKind::kReplaceFile, std::move(path),       {},
            std::move(sha256),      std::move(old_sha256), {}};
}
Step Step::remove_file(std::string path, std::string sha256) {
    return {StepKind::kRemoveFile, std::move(path), {}, std::move(sha256), {}, {}};
}
Step Step::add_entry(std::string file_name) {
    return {StepKind::kAddEntry, {}, std::move(file_name), {}, {}, {}};
}
Step Step::remove_entry(std::string file_name) {
    return {StepKind::kRemoveEntry, {}, std::move(file_name), {}, {}, {}};
}
Step Step::store_record(std::string sha256) {
    return {StepKind::kStoreRecord, {}, {}, std::move(sha256), {}, {}};
}
Step Step::remove_record(std::optional<std::string> sha256) {
    return {StepKind::kRemoveRecord, {}, {}, std::move(sha256), {}, {}};
}
Step Step::replace_record(std::string sha256, std::string old_sha256) {
    return {StepKind::kReplaceRecord, {}, {}, std::move(sha256), std::move(old_sha256), {}};
}
Step Step::sync_ca_folder() { return {StepKind::kSyncCaFolder, {}, {}, {}, {}, {}}; }
Step Step::record_crl_file() { return {StepKind::kRecordCrlFile, {}, {}, {}, {}, {}}; }

std::string journal_text(const Journal &journal) {
    std::string text = std::string(kHeader) + "\n";
    text += std::string("command=") + command_name(journal.command) + "\n";
    text += "id=" + escape(journal.id) + "\n";
    text += "no-return=" +
            (journal.no_return ? std::to_string(*journal.no_return) : std::string("end")) + "\n";
    for (const Step &step : journal.steps) {
        const StepFields &f = fields_of(step.kind);
        text += std::string("step=") + f.name;
        if (!step.id.empty()) {
            text += " id=" + escape(step.id);
        }
        // journal_name() here and from_journal_name() in parse_step() must undo each other, or the
        // step would come back with another path.
        if (f.path) {
            text += " path=" + escape(store().journal_name(step.path));
        }
        if (f.file) {
            text += " file=" + escape(step.file_name);
        }
        // An unset digest is left out of the line. parse_step() accepts such a line for
        // remove-record alone.
        if (f.sha256 && step.sha256) {
            text += " sha256=" + *step.sha256;
        }
        if (f.old_sha256 && step.old_sha256) {
            text += " old-sha256=" + *step.old_sha256;
        }
        text += "\n";
    }
    return text;
}

std::optional<Journal> parse_journal(const std::string &text) {
    const std::optional<std::vector<std::string>> lines = split_lines(text);
    // A NUL byte would end the line early for g_strsplit(), which takes a C string, and hide
    // whatever follows it.
    if (!lines || text.size() > kMaxJournalBytes || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if ((*lines)[0] == kHeader) {
        return parse_current(*lines);
    }
    if ((*lines)[0] == kFirstHeader) {
        return parse_first(*lines);
    }
    return std::nullopt;
}

// An empty optional means that there is no journal; one that is there but cannot be trusted or
// understood is a failure, so that a caller does not take it for a settled store.
Result<std::optional<Journal>> read_journal() {
    const std::string path = journal_path();
    // O_NONBLOCK keeps a FIFO of this name from holding up the open, and O_NOCTTY a terminal from
    // becoming the controlling one; the type is checked once the file is open.
    certutil::UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // Kept, as lstat() below may overwrite errno.
        const int error = errno;
        struct stat st {};
        // No journal only if lstat() finds nothing either: a name that appeared since the open is
        // reported instead of being missed.
        if (error == ENOENT && lstat(path.c_str(), &st) != 0) {
            return std::optional<Journal>();
        }
        if (error == ELOOP || (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
            return fail(journal_problem("is a symbolic link"));
        }
        if (error == EACCES || error == EPERM) {
            // The journal of a writer that this user may not read: most
            // likely a change of the store's owner, for the owner to settle.
            return fail("the journal " + path + " cannot be opened: " + strerror(error) +
                        "; the store's owner settles it");
        }
        return fail(journal_problem(std::string("cannot be opened: ") + strerror(error)));
    }
    struct stat st {};
    // The open file is examined, not the name, so what is checked is what is read.
    if (fstat(fd.get(), &st) != 0) {
        return fail(journal_problem(std::string("cannot be examined: ") + strerror(errno)));
    }
    switch (certutil::distrust_of(st, certutil::FileTrust{})) {
    case certutil::Distrust::kTrusted:
        break;
    case certutil::Distrust::kType:
        return fail(journal_problem("is " + type_name(st.st_mode) + ", not a regular file"));
    case certutil::Distrust::kOwner:
        return fail(journal_problem("is owned by uid " + std::to_string(st.st_uid) +
                                    ", neither root nor the running user"));
    case certutil::Distrust::kMode: {
        char mode[8];
        g_snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(
            journal_problem(std::string("is writable by group or others (mode ") + mode + ")"));
    }
    }
    const auto too_big = [](std::uint64_t size) {
        return fail(journal_problem("is " + std::to_string(size) + " bytes long, more than the " +
                                    std::to_string(kMaxJournalBytes) + " a journal may hold"));
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) {
        return too_big(static_cast<std::uint64_t>(st.st_size));
    }
    // Room for what fstat() told and a byte more, to see a file that grew.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = read_full(fd.get(), &text[0], text.size());
    if (length < 0) {
        return fail(journal_problem(std::string("cannot be read: ") + strerror(errno)));
    }
    if (static_cast<std::size_t>(length) > static_cast<std::size_t>(st.st_size)) {
        return fail(journal_problem("grew while it was read"));
    }
    text.resize(static_cast<std::size_t>(length));
    std::optional<Journal> journal = parse_journal(text);
    if (!journal) {
        return fail(journal_problem("cannot be understood"));
    }
    return journal;
}

Status write_journal(const Journal &journal) {
    const std::string text = journal_text(journal);
    // The same limit as for reading: a longer journal could be written but not read back to settle
    // the change.
    if (text.size() > kMaxJournalBytes) {
        return fail("the change of " + quoted(journal.id) + " needs a journal of " +
                    std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(kMaxJournalBytes) + " a journal may hold");
    }
    return write_file_durably(journal_path(), text, {geteuid(), getegid(), 0600}, Publish::kCreate);
}

Status remove_journal() { return remove_file_durably(journal_path()); }

std::string staged_folder() { return store().mgmt + "/certstore.staged"; }

namespace {

// The staged folder: a folder of the running user's; to write in, one that
// only this user may open.
certutil::FileTrust staged_folder_rule(bool to_write) {
    // Writing forbids group and others any access (0700 passes, 0750 does not). Removing asks for
    // no particular mode, so a folder whose mode was changed can still be cleared away.
    certutil::FileTrust rule = certutil::own_file(std::nullopt);
    rule.type = S_IFDIR;
    rule.forbidden = to_write ? 077 : 0;
    return rule;
}

}  // namespace

Status stage_contents(const std::vector<std::string> &contents) {
    const std::string folder = staged_folder();
    // A new folder's own name is synced in its parent, or a power cut could lose it with the files
    // in it. One that exists already will do, once the check below has passed it.
    if (mkdir(folder.c_str(), 0700) == 0) {
        if (Status synced = sync_folder(store().mgmt); !synced.ok()) {
            return synced;
        }
    } else if (errno != EEXIST) {
        return system_failure("cannot make " + printable(folder), errno);
    }
    certutil::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 ||
        certutil::distrust_of(st, staged_folder_rule(true)) != certutil::Distrust::kTrusted) {
        return fail(quoted_path(folder) +
                    " is not a folder of the running user's alone; remove it");
    }
    // Each file is written under its final name, unsynced, and all are
    // synced after: a file cut short by a stop is no staged file (its name
    // is the hash of its contents), and one sync after all the writes
    // costs the disk far less than a sync after each.  The journal, which
    // names them, is written only once all are synced.
    std::vector<std::string> written;
    std::set<std::string> seen;
    for (const std::string &one : contents) {
        const std::string digest = sha256_hex(one);
        if (!seen.insert(digest).second) {
            continue;
        }
        // Contents staged whole by an earlier run are kept. Their digest still joins written,
        // because that run may have stopped before its sync. A file cut short does not match its
        // name, gives nothing here and is written anew.
        const Result<std::optional<std::string>> there = staged_contents(digest);
        if (there.ok() && there.value()) {
            written.push_back(digest);
            continue;
        }
        certutil::UniqueFd fd(openat(dir.get(), digest.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            return system_failure("cannot stage " + printable(folder + "/" + digest), errno);
        }
        if (!certutil::write_all(fd.get(), one.data(), one.size())) {
            return system_failure("cannot stage " + printable(folder + "/" + digest), errno);
        }
        written.push_back(digest);
    }
    for (const std::string &digest : written) {
        // fsync() works on the file, not just on the descriptor that wrote it, so opening it again
        // to read is enough, and the files need not be open at the same time.
        certutil::UniqueFd fd(openat(dir.get(), digest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || fsync(fd.get()) != 0) {
            return system_failure("cannot sync " + printable(folder + "/" + digest), errno);
        }
    }
    // The files' names are part of the folder and need a sync of their own.
    if (fsync(dir.get()) != 0) {
        return system_failure("cannot sync " + printable(folder), errno);
    }
    return success();
}

// Three outcomes: the contents; an empty optional where there is no such file or it does not match
// its hash; a failure where it is there but cannot be read.
Result<std::optional<std::string>> staged_contents(const std::string &sha256) {
    const std::string path = staged_folder() + "/" + sha256;
    std::string data;
    int open_errno = 0;
    if (Status read =
            read_regular_file(path, kMaxStagedBytes, &data, nullptr, &open_errno, O_NOFOLLOW);
        !read.ok()) {
        if (open_errno == ENOENT || open_errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return read.failure();
    }
    // Its name is its promise: other contents are no staged file of it.
    return sha256_hex(data) == sha256 ? std::optional<std::string>(std::move(data))
                                      : std::optional<std::string>();
}

Status remove_staged() {
    const std::string folder = staged_folder();
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        return success();
    }
    // lstat() does not follow a link, so a link to a folder fails the check and what it leads to
    // keeps its files.
    if (certutil::distrust_of(st, staged_folder_rule(false)) != certutil::Distrust::kTrusted) {
        return fail(quoted_path(folder) + " is not the tool's staged folder; remove it");
    }
    GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (dir != nullptr) {
        const std::unique_ptr<GDir, FnDeleter<g_dir_close>> owned(dir);
        while (const char *name = g_dir_read_name(dir)) {
            const std::string path = folder + "/" + name;
            // g_dir_read_name() leaves out "." and "..". A name gone already is fine; a folder
            // inside is a failure, as unlink() does not remove folders.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                return system_failure("cannot remove " + printable(path), errno);
            }
        }
    }
    if (rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        return system_failure("cannot remove " + printable(folder), errno);
    }
    return sync_folder(store().mgmt);
}

std::string journal_file(const Journal &journal) {
    // The CRL file, which a remove of a CA may change too, is named only
    // where the journal names no certificate's file.
    const std::string crl = store().crl_file;
    for (const Step &step : journal.steps) {
        if (!step.path.empty() && step.path != crl) {
            return step.path;
        }
    }
    for (const Step &step : journal.steps) {
        if (!step.file_name.empty()) {
            return registered_path(step.file_name);
        }
    }
    for (const Step &step : journal.steps) {
        if (!step.path.empty()) {
            return step.path;
        }
    }
    return "";
}

std::string describe(const Journal &journal) {
    if (journal.command == CommandKind::kApply) {
        // A set, as an id with several steps counts once: the file, record and entry of one CA
        // make "an interrupted apply (of 1 id)".
        std::set<std::string> ids;
        for (const Step &step : journal.steps) {
            if (!step.id.empty()) {
                ids.insert(step.id);
            }
        }
        return "an interrupted apply (of " + std::to_string(ids.size()) +
               (ids.size() == 1 ? " id)" : " ids)");
    }
    std::string text = std::string("an interrupted ") + command_name(journal.command) + " of " +
                       quoted(journal.id);
    const std::string file = journal_file(journal);
    return file.empty() ? text : text + " (file " + quoted_path(file) + ")";
}

// A record that lacks a property has no digest, so it cannot match a step's.
std::optional<std::string> record_digest(const Record &record) {
    PropertyValues values;
    for (std::size_t k = 0; k < kPropertyCount; ++k) {
        if (!record.values[k]) {
            return std::nullopt;
        }
        values[k] = *record.values[k];
    }
    return record_digest(values);
}

// The digest covers key=value lines in the order of kPropertyKeys, unescaped. Changing a key, the
// order or this form changes the digest of an unaltered record, which then no longer matches a
// journal written before.
std::string record_digest(const PropertyValues &values) {
    std::string text;
    for (std::size_t k = 0; k < kPropertyCount; ++k) {
        text += std::string(kPropertyKeys[k]) + "=" + values[k] + "\n";
    }
    return sha256_hex(text);
}

// The SHA-256 of what is at path, or an empty optional if nothing is. A link is hashed by its text
// and a special file by its type, so neither is followed or opened, and a file replaced by one of
// them shows as changed.
Result<std::optional<std::string>> file_digest(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return fail("cannot examine " + quoted_path(path) + ": " + strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) {
            return fail("cannot read the link " + quoted_path(path) + ": " + strerror(errno));
        }
        // readlink() adds no NUL, so n sets the length. A link to ca.pem is hashed as "symlink
        // ca.pem".
        return std::optional<std::string>(sha256_hex("symlink " + std::string(target, n)));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::optional<std::string>(sha256_hex("special " + type_name(st.st_mode)));
    }
    // The name may have changed since lstat(): O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
    // from blocking, and the test below refuses what is no regular file.
    certutil::UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return fail("cannot read " + quoted_path(path) + ": " +
                    (fd ? "it changed while it was read" : strerror(errno)));
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail("cannot compute a SHA-256");
    }
    char buffer[16384];
    ssize_t n = 0;
    while ((n = read_full(fd.get(), buffer, sizeof buffer)) > 0) {
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
    }
    // A read error gives a failure, not the digest of the part that was read.
    if (n < 0) {
        return fail("cannot read " + quoted_path(path) + ": " + strerror(errno));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte A7 becomes "a7", and the 32 bytes of a SHA-256 become 64
        // digits.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return std::optional<std::string>(out);
}

}  // namespace certstore
