// SPDX-License-Identifier: MIT
// The store transaction: the journal, and settling an interrupted
// transaction under the store lock.
#include "transaction.h"

#include "leftovers.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace certstore {
namespace {

// Records what an install or remove is about to change in a small text journal, and uses that
// record to bring the certificate's entry, properties and file back into agreement after an
// interruption. begin() writes the Intent through journal_text(); a later command reads it back
// through pending_transaction() and parse_journal(), and settle() then undoes an install or
// finishes a remove. abort() runs the same settle() from the Intent in memory. The journal is
// removed only after settling succeeds, except in commit() and cancel(), which drop it without
// settling.
constexpr char kJournalHeader[] = "certstore-journal 1";
// The root path is joined without a separator, so it has to end in '/' itself.
std::string mgmt_folder() {
    return std::string(cert_util_get_cert_root_path()) + "mgmt";
}

// ---- The journal's text ---------------------------------------------------

// Bytes that are not printable ASCII, '%' and '=' as %XX.
std::string escape(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The unsigned copy matters: where char is signed, a byte such as 0xC3 would be negative
        // and c >> 4 would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        // Escaping newlines keeps each field on one line. "a b=c" becomes "a%20b%3Dc".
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

std::optional<std::string> unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" passes and gives 4 * 16 + 1 = 65, an 'A'.
        if (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) ||
            !g_ascii_isxdigit(text[i + 2])) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                        g_ascii_xdigit_value(text[i + 2])));
        // Skips the two digits; the loop's own ++i then moves on to the next character.
        i += 2;
    }
    return out;
}

std::string journal_text(const Intent &in) {
    std::string text = std::string(kJournalHeader) + "\n";
    // parse_journal() demands exactly these eight keys, so a field added or renamed here has to
    // change there too, its count included.
    const std::pair<const char *, std::string> fields[] = {
        {"command", in.command},
        {"id", in.id},
        {"file", in.file_name},
        {"path", in.path},
        {"had_entry", in.had_entry ? "1" : "0"},
        {"had_record", in.had_record ? "1" : "0"},
        {"had_file", in.had_file ? "1" : "0"},
        {"keep_file", in.keep_file ? "1" : "0"},
    };
    for (const auto &[key, value] : fields) {
        text += std::string(key) + "=" + escape(value) + "\n";
    }
    return text;
}

std::optional<Intent> parse_journal(const std::string &text) {
    std::map<std::string, std::string> fields;
    GStrv lines = g_strsplit(text.c_str(), "\n", -1);
    const std::unique_ptr<gchar *, FnDeleter<g_strfreev>> owned(lines);
    // g_strsplit() gives an empty vector for an empty text, so an empty journal has no lines[0] to
    // compare and is refused.
    if (lines[0] == nullptr || std::string(lines[0]) != kJournalHeader) {
        return std::nullopt;
    }
    for (GStrv line = lines + 1; *line != nullptr; ++line) {
        const std::string entry = *line;
        // The newline after the last field leaves an empty string at the end of the split.
        if (entry.empty()) {
            continue;
        }
        const std::string::size_type equals = entry.find('=');
        const std::optional<std::string> value =
            equals == std::string::npos ? std::nullopt : unescape(entry.substr(equals + 1));
        // Refuses a line without '=', a broken escape and a repeated key; emplace() reports the
        // last by returning false in second.
        if (!value || !fields.emplace(entry.substr(0, equals), *value).second) {
            return std::nullopt;
        }
    }
    const auto flag = [&fields](const char *key, bool *out) {
        const auto found = fields.find(key);
        // Only "0" and "1" count. A missing key or another value refuses the journal instead of
        // falling back to the default in Intent.
        if (found == fields.end() || (found->second != "0" && found->second != "1")) {
            return false;
        }
        *out = found->second == "1";
        return true;
    };
    Intent in;
    for (const auto &[key, out] : {std::pair<const char *, std::string *>{"command", &in.command},
                                   {"id", &in.id}, {"file", &in.file_name},
                                   {"path", &in.path}}) {
        // The key must be present, but its value may be empty; only command and path are checked
        // for content below.
        const auto found = fields.find(key);
        if (found == fields.end()) {
            return std::nullopt;
        }
        *out = found->second;
    }
    // All eight known keys have been found by the time the size is compared, and keys are unique,
    // so a size other than 8 means an unknown key.
    if ((in.command != "install" && in.command != "remove") || in.path.empty() ||
        !flag("had_entry", &in.had_entry) || !flag("had_record", &in.had_record) ||
        !flag("had_file", &in.had_file) || !flag("keep_file", &in.keep_file) ||
        fields.size() != 8) {
        return std::nullopt;
    }
    // Settling deletes only the certificate's own file in the store folder:
    // a journal that names any other path is not one of ours.
    const bool deletes = in.command == "install" ? !in.had_file : !in.keep_file;
    // With file "web.pem", path must be the store folder plus "/web.pem". An install with
    // had_file=0 and file "../web.pem" is refused for its slash. A remove with keep_file=1 deletes
    // no file, so it may name one outside the folder.
    if (in.path != registered_path(in.file_name) ||
        (deletes && !inside_store_folder(in.file_name))) {
        return std::nullopt;
    }
    return in;
}

// ---- Settling ---------------------------------------------------------------------

// Brings the three parts of the journal's certificate to the state before
// an install or after a remove.  Every step looks first, so it may run any
// number of times.
Status settle(const Intent &in) {
    const bool undo = in.command == "install";
    const Result<RegistryEntries> registry = read_registry();
    if (!registry.ok()) {
        return registry.failure();
    }
    // An install that found an entry (had_entry=1) leaves the entry in place; one with had_entry=0
    // takes it out, and a remove takes it out in either case. The lookup makes a repeated
    // settlement skip an entry already gone.
    if (find_file(registry.value(), in.id) != nullptr && !(undo && in.had_entry)) {
        const Status removed = call_library("cannot remove the registry entry", [&] {
            return cert_util_remove_cert_from_cnf(in.id.c_str());
        });
        if (!removed.ok()) {
            return removed;
        }
        test_step("settled: entry removed");
    }
    const Result<std::vector<std::optional<std::string>>> ids = record_ids();
    if (!ids.ok()) {
        return ids.failure();
    }
    bool has_record = false;
    // Elements of the list may hold no id; those are passed over, never matched.
    for (const std::optional<std::string> &id : ids.value()) {
        has_record = has_record || (id && *id == in.id);
    }
    if (has_record && !(undo && in.had_record)) {
        const Status removed = call_library("cannot remove the properties", [&] {
            return cert_util_remove_cert_from_properties(in.id.c_str());
        });
        if (!removed.ok()) {
            return removed;
        }
        test_step("settled: properties removed");
    }
    // Same choice as deletes in parse_journal(); keep the two alike, since the path check there
    // depends on it. The file goes last, so a stop before this step does not leave an entry naming
    // a file that settling deleted. A file already missing is no error to remove_file_durably().
    if (undo ? !in.had_file : !in.keep_file) {
        return remove_file_durably(in.path);
    }
    return success();
}

Status remove_journal() { return remove_file_durably(journal_path()); }

bool journal_exists() {
    // lstat() looks at the name itself, so a symbolic link counts as a journal even if its target
    // is missing.
    struct stat st {};
    return lstat(journal_path().c_str(), &st) == 0;
}

}  // namespace

std::string journal_path() { return mgmt_folder() + "/certstore.journal"; }

Result<StoreLock> lock_store(LockMode mode, Recovery recovery) {
    StoreLock lock;
    if (Status opened = lock.open(); !opened.ok()) {
        return opened.failure();
    }
    // open() can succeed without a lock being held. The caller gets that lock as it is, and
    // begin() refuses to change anything under it.
    if (!lock.held()) {
        return lock;
    }
    // Shared by every acquire() below, which bounds the whole call and not each wait.
    const std::int64_t deadline = store_lock_deadline();
    if (Status taken = lock.acquire(mode, deadline); !taken.ok()) {
        return taken.failure();
    }
    if (recovery == Recovery::kLeave) {
        return lock;
    }
    if (mode == LockMode::kExclusive) {
        if (Status settled = settle_store(lock); !settled.ok()) {
            return settled.failure();
        }
        return lock;
    }
    // Leftovers alone are enough to make a reader take the exclusive lock, even with no journal.
    if (!journal_exists() && leftover_files().empty()) {
        return lock;
    }
    // A reader that finds an interrupted change settles it first, under the
    // exclusive lock, and then reads under the shared lock again.
    if (Status taken = lock.acquire(LockMode::kExclusive, deadline); !taken.ok()) {
        return taken.failure();
    }
    // The failure is only a warning here, so the reader still gets its shared lock and sees the
    // store unsettled.
    if (Status settled = settle_store(lock); !settled.ok()) {
        fprintf(stderr, "certstore: warning: %s; run 'certstore check --repair'\n",
                settled.failure().message.c_str());
    }
    if (Status taken = lock.acquire(LockMode::kShared, deadline); !taken.ok()) {
        return taken.failure();
    }
    return lock;
}

// ---- The journal ------------------------------------------------------------------

Result<std::optional<Intent>> pending_transaction() {
    gchar *data = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    const bool read = g_file_get_contents(journal_path().c_str(), &data, &length, &error);
    const GChars owned_data(data);
    // Taken over after the call, because g_file_get_contents() fills in the raw pointers; from
    // here each return frees them.
    const std::unique_ptr<GError, FnDeleter<g_error_free>> owned_error(error);
    if (!read) {
        // Only a missing file means that nothing is pending. Other read errors are failures, so
        // that an unreadable journal is not taken for a settled store.
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            return std::optional<Intent>();
        }
        return Failure{1, printable(error->message)};
    }
    std::optional<Intent> intent = parse_journal(std::string(data, length));
    if (!intent) {
        return Failure{1, "the journal " + journal_path() +
                              " cannot be understood; check the store and remove it"};
    }
    return intent;
}

std::string describe(const Intent &intent) {
    return "an interrupted " + intent.command + " of " + quoted(intent.id) + " (file " +
           quoted_path(intent.path) + ")";
}

Status settle_store(const StoreLock &lock) {
    if (!lock.held()) {
        return success();
    }
    if (lock.mode() != LockMode::kExclusive) {
        return Failure{1, "settling the store needs the exclusive store lock"};
    }
    Result<std::optional<Intent>> pending = pending_transaction();
    if (!pending.ok()) {
        return pending.failure();
    }
    if (const std::optional<Intent> &intent = pending.value()) {
        // On failure the journal stays and the sweep is not reached; the next settlement starts
        // again from the same journal.
        if (Status settled = settle(*intent); !settled.ok()) {
            return Failure{settled.failure().code, "cannot settle " + describe(*intent) +
                                                       ": " + settled.failure().message};
        }
        // A stop between settle() and this removal only makes the next command run settle() again,
        // which finds the parts already in place.
        if (Status removed = remove_journal(); !removed.ok()) {
            return removed;
        }
        fprintf(stderr, "certstore: %s %s\n",
                intent->command == "install" ? "undid" : "finished",
                describe(*intent).c_str());
    }
    return sweep_leftovers();
}

// ---- Transactions ------------------------------------------------------------------

Transaction::~Transaction() { abort(); }

Status Transaction::begin(const Intent &intent) {
    if (!lock_.held() || lock_.mode() != LockMode::kExclusive) {
        return Failure{1, "no store lock: is the store there? (certstore init)"};
    }
    // The journal takes the owner and group of the store's files, but its mode is fixed at 0644
    // whatever the registry's mode is.
    const FileOwner owner = store_file_owner();
    if (Status written = write_file_durably(journal_path(), journal_text(intent),
                                            {owner.uid, owner.gid, 0644}, Publish::kCreate);
        !written.ok()) {
        return written;
    }
    intent_ = intent;
    test_step("journal written");
    return success();
}

Status Transaction::commit() {
    // Until the journal is gone an install still counts as interrupted. If the removal fails,
    // intent_ stays set and the destructor's abort() undoes the install.
    if (Status removed = remove_journal(); !removed.ok()) {
        return removed;
    }
    intent_.reset();
    test_step("journal removed");
    return success();
}

void Transaction::cancel() {
    if (!intent_) {
        return;
    }
    const Intent intent = *intent_;
    // Cleared even if the removal below fails, so the destructor does not settle. Calling abort()
    // instead would finish a remove and could delete the certificate's file.
    intent_.reset();
    if (Status removed = remove_journal(); !removed.ok()) {
        // The next command settles the journal: for a remove that means
        // finishing it.
        report(removed.failure());
    }
}

void Transaction::abort() {
    if (!intent_) {
        return;
    }
    const Intent intent = *intent_;
    intent_.reset();
    Status settled = settle(intent);
    // The journal goes only when settle() succeeded; otherwise it stays for the next command, as
    // the message says. settled carries the failure of either step.
    if (settled.ok()) {
        settled = remove_journal();
    }
    if (!settled.ok()) {
        fprintf(stderr,
                "certstore: cannot settle %s now: %s; the next certstore command "
                "settles it\n",
                describe(intent).c_str(), settled.failure().message.c_str());
    }
}

}  // namespace certstore
