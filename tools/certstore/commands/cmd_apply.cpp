// SPDX-License-Identifier: MIT
// certstore apply: make the store hold what a manifest lists, in one
// transaction.
//
// The plan is one journal of command "apply" (store/journal.h): the steps of
// every id that changes, each naming its id, the new contents staged
// beside it first.  Its point of no return is 0, and its steps are done
// by the same step code that finishes any journal: a command
// killed at any step leaves the store as it was (no journal yet) or a
// journal that the next command finishes.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "rules/record_rules.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/settle.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_map>

namespace certstore {
namespace {

// Turns a manifest into one journal of steps and carries it out. read_manifest() parses the lines
// and loads every certificate and CRL before the lock is taken; plan_apply() then compares them
// with the store as read under the lock. Removals are planned first, then entries, then the CRL
// file, all adding to the same ApplyPlan, so the order of these calls is the order of the steps.
// Errors of manifest lines gather in one shared list, and a single one stops the run before
// anything is staged. Only a real run with steps stages contents and starts a transaction.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;
// Counts the "cert" and "ca" lines that passed their checks. "crl" lines are not counted here;
// read_manifest() bounds them by their total bytes instead.
constexpr std::size_t kMaxManifestEntries = 100000;

// A "cert" or "ca" line that passed the checks of read_manifest(). plan_entry() later writes the
// type into the candidate's values, which is why entries are handed on as non-const.
struct Entry {
    std::size_t line = 0;
    std::string id;
    std::string type;  // "cert" or "ca"
    std::string file;  // as the manifest names it
    // Lets plan_entry() skip the comparison of the old and the new certificate's identity; the
    // other checks there still hold.
    bool allow_subject_change = false;
    // Owns the parsed certificate; result_cas() takes a further reference to it for the CAs it
    // lists.
    Candidate candidate;
};

// A "crl FILE" line.
struct CrlLine {
    std::size_t line = 0;
    std::string file;  // as the manifest names it
    // Parsed while the manifest is read, so that planning needs no second look at the file.
    CrlPtr crl;
};

// Both lists keep the order of the lines. For CRLs that order matters: it becomes the order inside
// the CRL file.
struct Manifest {
    std::vector<Entry> entries;
    std::vector<CrlLine> crls;
};

struct ApplyOptions {
    std::string manifest;
    bool prune = false;
    bool dry_run = false;
    bool json = false;
};

// Used for ids and CRLs alike. It also serves as the key of the count maps in apply().
enum class Action { kInstall, kReplace, kKeep, kRemove };

// These words are output in two places: the lines printed for people, and the JSON document, where
// they are both values and member names of "counts". Changing one changes both forms.
const char *action_name(Action action) {
    switch (action) {
    case Action::kInstall:
        return "install";
    case Action::kReplace:
        return "replace";
    case Action::kKeep:
        return "keep";
    case Action::kRemove:
        return "remove";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new action lacks its case.
    return "?";
}

struct Planned {
    std::string id;
    Action action;
};

// What becomes of one CRL of the result or of the CRL file: named by the
// ids of the CAs of its key and its issuer.
struct PlannedCrl {
    std::vector<std::string> ids;
    std::string issuer;
    Action action;
};

// What the planning functions fill in together. ids and crls are for the report, journal and
// staged for the change itself; a kept id appears in ids but adds no step.
struct ApplyPlan {
    std::vector<Planned> ids;
    std::vector<PlannedCrl> crls;
    // Steps are appended in the order in which they are to be done, with the sync of the CA folder
    // last.
    Journal journal;
    std::vector<std::string> staged;  // contents to stage
};

// The words of a line, split at blanks; a '#' starts a comment.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        // A '#' counts only at the start of a word: "ca a x.pem # old" gives three words, while
        // "x#1.pem" stays one word.
        if (c == '#' && word.empty()) {
            break;
        }
        // '\r' counts as a blank, so a manifest with CRLF line ends gives the same words as one
        // with LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    // The last word has no blank after it to push it in the loop.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// Reads and checks the manifest: every error, each with its line, in
// *errors ("MANIFEST:LINE: what").
Manifest read_manifest(const std::string &path, std::vector<std::string> *errors) {
    Manifest manifest;
    std::vector<Entry> &entries = manifest.entries;
    std::string text;
    if (Status read = read_regular_file(path, kMaxManifestBytes, &text); !read.ok()) {
        // The one error without a line number: with no text there is no line to name.
        errors->push_back(read.failure().message);
        return manifest;
    }
    // Made absolute against the working directory, so that names resolve from the manifest's
    // folder. Started in /srv with "conf/list", a certificate named "a.pem" is read from
    // "/srv/conf/a.pem".
    GChars absolute(g_canonicalize_filename(path.c_str(), nullptr));
    const std::string folder = folder_of(absolute.get());
    std::map<std::string, std::size_t> lines_of_ids;
    InstalledIndex seen;  // the manifest's certificates so far
    std::size_t crl_bytes = 0;
    std::size_t number = 0;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        // The last line may lack its newline: end is then the size of the text and start goes one
        // past it, which ends the loop. A text that does end in a newline gives no extra empty
        // line.
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the numbers in messages are those
        // an editor shows.
        ++number;
        const auto error = [&](const std::string &what) {
            errors->push_back(printable(path) + ":" + std::to_string(number) + ": " + what);
        };
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) {
            continue;
        }
        const auto below_manifest = [&folder](const std::string &name) {
            // words_of() yields no empty words, so the first character is there to look at.
            return name[0] == '/' ? name : folder + "/" + name;
        };
        if (words[0] == "crl") {
            if (words.size() != 2) {
                error("a line is \"crl FILE\"");
                continue;
            }
            Result<CrlPtr> crl = read_crl_input(below_manifest(words[1]));
            if (!crl.ok()) {
                error(crl.failure().message);
                continue;
            }
            // Bounded as the CRL file they make is, so that no manifest
            // holds more of them in memory.
            crl_bytes += crl_pem(crl.value().get()).size();
            if (crl_bytes > kMaxCrlFile) {
                error("the CRLs listed so far take more than the " + std::to_string(kMaxCrlFile) +
                      " bytes of a CRL file");
                // Stops reading altogether, unlike the other faults of a "crl" line, because going
                // on would load still more CRLs. The error already recorded keeps the run from
                // changing anything.
                break;
            }
            manifest.crls.push_back({number, words[1], std::move(crl.value())});
            continue;
        }
        if (words[0] != "cert" && words[0] != "ca") {
            error("a line is \"cert ID FILE\" or \"ca ID FILE\", optionally followed by "
                  "\"allow-subject-change\", or \"crl FILE\"; not " +
                  quoted(words[0]));
            continue;
        }
        // A fourth word is let through only if it is the flag itself. That is why the number of
        // words alone sets allow_subject_change below.
        if (words.size() < 3 || words.size() > 4 ||
            (words.size() == 4 && words[3] != "allow-subject-change")) {
            error("a line is \"" + words[0] + " ID FILE [allow-subject-change]\"");
            continue;
        }
        // Tested before the line is added: with 100000 entries held, the next "cert" or "ca" line
        // is the error and reading ends there.
        if (entries.size() == kMaxManifestEntries) {
            error("a manifest lists at most " + std::to_string(kMaxManifestEntries) + " ids");
            break;
        }
        Entry entry;
        entry.line = number;
        entry.type = words[0];
        entry.id = words[1];
        entry.file = words[2];
        entry.allow_subject_change = words.size() == 4;
        if (const auto [at, fresh] = lines_of_ids.emplace(entry.id, number); !fresh) {
            error("the id " + quoted(entry.id) + " is listed already on line " +
                  std::to_string(at->second));
            continue;
        }
        const std::string file = below_manifest(entry.file);
        const bool ca = entry.type == cert_util_type_ca();
        Result<Candidate> candidate = read_candidate(file, ca, false);
        if (!candidate.ok()) {
            error(candidate.failure().message);
            continue;
        }
        X509 *cert = candidate.value().cert.get();
        if (ca) {
            // Asked for "ca" lines only: a plain certificate need not be fit to issue others.
            if (const std::optional<std::string> fault = issuer_fault(cert)) {
                error("OpenSSL does not take " + quoted_path(file) + " as an issuer (" + *fault +
                      "), so it cannot be of type \"ca\"");
                continue;
            }
        }
        // Finds one certificate listed under two ids. The store's own certificates are not looked
        // at here, as the store is not read yet; plan_entry() does that.
        if (std::optional<Failure> twice = seen.installed_already(cert, candidate.value().values)) {
            error("the certificate of " + quoted_path(file) +
                  " is listed already: " + twice->message);
            continue;
        }
        // A record made up only to feed the index, so that later lines are compared with this one.
        // It never reaches the store.
        Record record;
        record.id = entry.id;
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            record.values[k] = candidate.value().values[k];
        }
        seen.add(record);
        entry.candidate = std::move(candidate.value());
        entries.push_back(std::move(entry));
    }
    return manifest;
}

// Takes the step by value, so that the result of a Step factory can be given its id and pushed in
// one expression.
Step with_id(Step step, const std::string &id) {
    step.id = id;
    return step;
}

// The store as read under the lock, its ids looked up by hash.
struct Indexed {
    // Both this reference and the pointers in records point into the Store given to the
    // constructor. That store must outlive this object, and its records must not be moved or
    // changed meanwhile.
    const Store &store;
    RegistryIndex registry;
    std::unordered_map<std::string, const Record *> records;

    explicit Indexed(const Store &read) : store(read), registry(read.registry) {
        for (const Record &record : read.records) {
            if (record.id) {
                // emplace() keeps the first record where two share an id. Records without an id
                // cannot be looked up and are left out.
                records.emplace(*record.id, &record);
            }
        }
    }
    const Record *record_of(const std::string &id) const {
        const auto found = records.find(id);
        return found == records.end() ? nullptr : found->second;
    }
};

// The steps of one entry against the store; its action in *action.  A
// failure says why the entry cannot be applied.
Status plan_entry(const Indexed &store, const InstalledIndex &staying, Entry &entry,
                  ApplyPlan *plan, Action *action, bool *touches_ca) {
    const std::string &id = entry.id;
    PropertyValues &v = entry.candidate.values;
    X509 *cert = entry.candidate.cert.get();
    // Set before the comparisons and digests below, so that they work on the values with the type
    // the manifest asks for.
    v[prop::type] = entry.type;
    // staying holds only records whose ids the manifest does not list, and none with --prune. So
    // two listed ids may swap certificates: with a holding X and b holding Y, a manifest that
    // gives a Y and b X does not fail here.
    if (std::optional<Failure> installed = staying.installed_already(cert, v)) {
        return *installed;
    }
    const std::string *file = store.registry.file_of(id);
    const Record *old = store.record_of(id);
    std::vector<Step> &steps = plan->journal.steps;
    // Known to neither the registry nor the records: a new id, which needs a file, a record and an
    // entry.
    if (file == nullptr && old == nullptr) {
        const std::string name = store_file_name(id);
        const std::string path = registered_path(name);
        if (const std::optional<std::string> owner = store.registry.other_owner(id, path)) {
            return fail(quoted_path(path) + " is the file of " + quoted(*owner) + " already");
        }
        struct stat st {};
        // lstat() does not follow links, so a symbolic link whose target is gone also counts as an
        // existing file and is refused.
        if (lstat(path.c_str(), &st) == 0) {
            return fail(quoted_path(path) +
                        " exists already but is not registered; remove it first");
        }
        // The entry that names the file comes after the file and the record. The step holds only
        // the digest of the new contents; the contents themselves go to staged, and both must come
        // from the same "pem" value.
        steps.push_back(with_id(Step::create_file(path, sha256_hex(v[prop::pem])), id));
        steps.push_back(with_id(Step::store_record(record_digest(v)), id));
        steps.push_back(with_id(Step::add_entry(name), id));
        plan->staged.push_back(v[prop::pem]);
        *action = Action::kInstall;
        *touches_ca = *touches_ca || entry.type == cert_util_type_ca();
        return success();
    }
    // Exactly one of the two is missing here, as the case of both missing has returned above. Such
    // a half-known id is refused rather than completed.
    if (file == nullptr || old == nullptr) {
        return fail(quoted(id) + " has " +
                    (file == nullptr ? "a property record but no registry entry"
                                     : "a registry entry but no property record") +
                    "; see certstore check");
    }
    // The digest of the old record goes into the replacing step beside that of the new one, so a
    // record that yields none cannot be replaced.
    const std::optional<std::string> old_digest = record_digest(*old);
    if (!old_digest) {
        return fail("the property record of " + quoted(id) +
                    " cannot be read whole; see certstore check");
    }
    const bool was_ca = old->value(prop::type) == cert_util_type_ca();
    // The old record alone is searched, which asks whether this very id already holds the
    // certificate. With the same type, no step is added at all.
    if (installed_already({*old}, cert, v)) {
        if (old->value(prop::type) == entry.type) {
            *action = Action::kKeep;
            return success();
        }
        // The same certificate as another type: its record goes and the
        // record of the new type comes, the file and the entry stay.
        steps.push_back(with_id(Step::replace_record(record_digest(v), *old_digest), id));
        *action = Action::kReplace;
        *touches_ca = true;
        return success();
    }
    const std::string path = registered_path(*file);
    // Replacing the file must touch nothing but this id: a registry entry may name a path outside
    // the store folder, a file the store keeps for itself, or one that another id uses too.
    if (!inside_store_folder(*file) || is_store_own_file(path) ||
        store.registry.other_owner(id, path)) {
        return fail(quoted_path(path) + " is not the id's own file; see certstore check");
    }
    if (!entry.allow_subject_change) {
        std::string why;
        // The comparison uses the certificate of the record, not that of the file. When it does
        // not parse there is nothing to compare with, and only the flag lets the replacement go
        // on.
        const X509Ptr current = parse_pem_certificate(old->value(prop::pem), &why);
        if (!current) {
            return fail("its \"pem\" property holds no certificate to compare the new one "
                        "with; allow-subject-change replaces it all the same");
        }
        if (const std::optional<std::string> change = identity_change(current.get(), cert)) {
            return fail(*change + "; allow-subject-change on its line allows that");
        }
    }
    // Two levels: a failure means the file could not be examined, an empty value that it is not
    // there. The digest found becomes the old state in the replacing step.
    const Result<std::optional<std::string>> old_file = file_digest(path);
    if (!old_file.ok()) {
        return old_file.failure();
    }
    if (!old_file.value()) {
        return fail(quoted_path(path) + " is missing; see certstore check");
    }
    // Two steps are enough: the file keeps its path, so the registry entry stays valid as it is.
    steps.push_back(
        with_id(Step::replace_file(path, sha256_hex(v[prop::pem]), *old_file.value()), id));
    steps.push_back(with_id(Step::replace_record(record_digest(v), *old_digest), id));
    plan->staged.push_back(v[prop::pem]);
    *action = Action::kReplace;
    *touches_ca = *touches_ca || was_ca || entry.type == cert_util_type_ca();
    return success();
}

// The steps of removing id, which the manifest does not list.
Status plan_removal(const Indexed &store, const std::string &id, ApplyPlan *plan,
                    bool *touches_ca) {
    // Either may be missing: an id found only in the registry or only in the records is removed as
    // far as it exists, where plan_entry() refuses such an id.
    const std::string *file = store.registry.file_of(id);
    const Record *old = store.record_of(id);
    std::vector<Step> &steps = plan->journal.steps;
    if (old != nullptr) {
        // The digest may be empty for a record that cannot be read whole; unlike in plan_entry(),
        // that does not stop the removal.
        steps.push_back(with_id(Step::remove_record(record_digest(*old)), id));
        *touches_ca = *touches_ca || old->value(prop::type) == cert_util_type_ca();
    }
    if (file != nullptr) {
        // The entry goes before the file, so that the registry does not name a file already
        // removed by these steps.
        steps.push_back(with_id(Step::remove_entry(*file), id));
        const std::string path = registered_path(*file);
        // The entry goes in any case, but the file only if it is this id's own: one outside the
        // store folder, one of the store itself or one shared with another id stays.
        if (inside_store_folder(*file) && !is_store_own_file(path) &&
            !store.registry.other_owner(id, path)) {
            const Result<std::optional<std::string>> digest = file_digest(path);
            if (!digest.ok()) {
                return digest.failure();
            }
            // A file that is already gone needs no step and is no error.
            if (digest.value()) {
                steps.push_back(with_id(Step::remove_file(path, *digest.value()), id));
            }
        }
    }
    return success();
}

// The ids of a key's CAs, for messages: 'a', 'b'.
std::string ids_text(const std::vector<std::string> &ids) {
    std::vector<std::string> words;
    for (const std::string &id : ids) {
        words.push_back(quoted(id));
    }
    return join(words, ", ");
}

// The CAs of the result: the manifest's and those of the store that stay.
std::vector<StoreCa> result_cas(const std::vector<Record> &staying,
                                const std::vector<Entry> &entries) {
    std::vector<StoreCa> cas = store_cas(staying).cas;
    for (const Entry &entry : entries) {
        if (entry.type == cert_util_type_ca()) {
            X509 *cert = entry.candidate.cert.get();
            // The StoreCa frees its certificate when it goes, and so does the entry. The extra
            // reference gives each its own share; without it the certificate would be freed twice.
            X509_up_ref(cert);
            cas.push_back({entry.id, X509Ptr(cert)});
        }
    }
    return cas;
}

// The CRL file of the result and its steps.  With "crl" lines it holds
// exactly those CRLs, in the manifest's order: each signed by a CA of the
// result, one per key, none older than the installed CRL of its key (as
// crl install takes them).  Without, the file stays as it is but for the
// CRLs that no CA of the result signs any more, which go as they go with
// a remove of their CA.  Errors, with their lines, in *errors.
Status plan_crl_file(const Indexed &store, const Manifest &manifest,
                     const std::vector<StoreCa> &cas, bool ca_changes, ApplyPlan *plan,
                     std::vector<std::string> *errors, const std::string &path) {
    struct stat st {};
    // Qualified because the parameter store hides the function of that name.
    const bool exists = lstat(certstore::store().crl_file.c_str(), &st) == 0;
    // Without "crl" lines the CRL file can change only if a CA of the store goes or changes.
    // Otherwise it is not even read, so a damaged CRL file does not hinder an apply that has
    // nothing to do with it.
    if (manifest.crls.empty() && (!exists || !ca_changes)) {
        return success();
    }
    bool recorded = false;
    std::vector<CrlPtr> installed;
    if (exists) {
        Result<std::vector<CrlPtr>> read = read_crl_file(&recorded);
        if (!read.ok()) {
            return fail(read.failure().message + "; see certstore check");
        }
        installed = std::move(read.value());
    }
    // The CAs before the change. A CRL that loses its CA has no signer in cas any more, so its ids
    // for the report are looked up here.
    const std::vector<StoreCa> store_cas_now = store_cas(store.store.records).cas;
    std::string contents;
    std::vector<std::vector<std::string>> kept_keys;
    if (manifest.crls.empty()) {
        for (const CrlPtr &crl : installed) {
            std::vector<std::string> ids = crl_issuers(crl.get(), cas);
            const std::string issuer = name_text(X509_CRL_get_issuer(crl.get()));
            // With CRLs of a and b installed and b pruned, the CRL of b is reported as removed and
            // contents ends up as the PEM of a's CRL alone.
            if (ids.empty()) {
                plan->crls.push_back(
                    {crl_issuers(crl.get(), store_cas_now), issuer, Action::kRemove});
                continue;
            }
            contents += crl_pem(crl.get());
            plan->crls.push_back({std::move(ids), issuer, Action::kKeep});
        }
    } else {
        // The list of CA ids stands for the key: CAs that share a key are named together, so two
        // CRLs of that key give the same list and the second is refused.
        std::map<std::vector<std::string>, std::size_t> lines_of_keys;
        for (const CrlLine &line : manifest.crls) {
            const auto error = [&](const std::string &what) {
                errors->push_back(printable(path) + ":" + std::to_string(line.line) + ": " + what);
            };
            X509_CRL *crl = line.crl.get();
            const std::string issuer = name_text(X509_CRL_get_issuer(crl));
            const std::vector<std::string> ids = crl_issuers(crl, cas);
            if (ids.empty()) {
                error("no CA of the result signs the CRL of " + quoted_path(line.file) +
                      " (issuer " + printable(issuer) + ")");
                continue;
            }
            if (const auto [at, fresh] = lines_of_keys.emplace(ids, line.line); !fresh) {
                error("a CRL of the key of " + ids_text(ids) + " is listed already on line " +
                      std::to_string(at->second) + "; the CRL file holds one per key");
                continue;
            }
            Action action = Action::kInstall;
            const std::string pem = crl_pem(crl);
            for (const CrlPtr &old : installed) {
                // Compared by the CAs of the result, so an installed CRL whose CA goes matches no
                // line and is dealt with in the loop further down.
                if (crl_issuers(old.get(), cas) != ids) {
                    continue;
                }
                // Equal PEM is kept without asking which is newer; a CRL is not newer than itself
                // and would otherwise be refused on each repeated apply.
                if (crl_pem(old.get()) == pem) {
                    action = Action::kKeep;
                } else if (!crl_newer(crl, old.get())) {
                    error("the CRL of " + quoted_path(line.file) +
                          " is not newer than the "
                          "installed CRL of " +
                          ids_text(ids) +
                          " (a greater CRL number, else "
                          "a later last update)");
                    action = Action::kKeep;
                } else {
                    action = Action::kReplace;
                }
            }
            contents += pem;
            plan->crls.push_back({ids, issuer, action});
        }
        for (const CrlPtr &old : installed) {
            const std::vector<std::string> ids = crl_issuers(old.get(), cas);
            // Installed CRLs whose key a line names were counted above as kept or replaced; the
            // others go, whether their CA stays or not.
            if (ids.empty() || !lines_of_keys.count(ids)) {
                plan->crls.push_back({ids.empty() ? crl_issuers(old.get(), store_cas_now) : ids,
                                      name_text(X509_CRL_get_issuer(old.get())), Action::kRemove});
            }
        }
        if (contents.size() > kMaxCrlFile) {
            errors->push_back(printable(path) + ": the CRLs take " +
                              std::to_string(contents.size()) + " bytes, more than the " +
                              std::to_string(kMaxCrlFile) + " of a CRL file");
        }
    }
    const Result<std::optional<std::string>> now = file_digest(certstore::store().crl_file);
    if (!now.ok()) {
        return now.failure();
    }
    // Compares whole files, not single CRLs. If the manifest lists the installed CRLs of a and b
    // as b, a, each is reported as kept, yet the digest differs and the file is written anew. A
    // file that is not recorded is also written again, even with equal bytes.
    const bool same =
        contents.empty() ? !now.value() : recorded && now.value() == sha256_hex(contents);
    if (same) {
        return success();
    }
    if (Status steps = append_crl_change_steps(contents, &plan->journal.steps); !steps.ok()) {
        return steps;
    }
    // Empty contents mean that no CRL file is to remain, so there is nothing to stage.
    if (!contents.empty()) {
        plan->staged.push_back(contents);
    }
    return success();
}

// Reports in two ways: what is wrong with a manifest line goes to *errors and planning goes on,
// while a returned failure ends it. A plan that comes back beside errors is incomplete and must
// not be carried out, so the caller has to check both.
Result<ApplyPlan> plan_apply(const Store &read, Manifest &manifest, bool prune,
                             std::vector<std::string> *errors, const std::string &path) {
    const Indexed store(read);
    std::vector<Entry> &entries = manifest.entries;
    ApplyPlan plan;
    plan.journal.command = CommandKind::kApply;
    plan.journal.no_return = 0;
    std::set<std::string> listed;
    for (const Entry &entry : entries) {
        listed.insert(entry.id);
    }
    // The ids of the store that stay beside the manifest's.
    std::vector<Record> staying;
    // Differs from staying, which holds whole records: these are ids known to the registry or the
    // records, each once. With a and b registered, records of b and c, and a manifest of a, it
    // becomes b, c.
    std::vector<std::string> unlisted;
    for (const Record &record : read.records) {
        if (record.id && !listed.count(*record.id)) {
            staying.push_back(record);
        }
    }
    std::set<std::string> seen;
    for (const auto &[id, file] : read.registry) {
        if (!listed.count(id) && seen.insert(id).second) {
            unlisted.push_back(id);
        }
    }
    for (const Record &record : read.records) {
        if (record.id && !listed.count(*record.id) && seen.insert(*record.id).second) {
            unlisted.push_back(*record.id);
        }
    }
    bool touches_ca = false;
    if (prune) {
        // Pruned ids no longer count as present: their certificates may be listed under other ids,
        // and their CAs sign no CRL of the result.
        staying.clear();
        for (const std::string &id : unlisted) {
            if (Status planned = plan_removal(store, id, &plan, &touches_ca); !planned.ok()) {
                return planned.failure();
            }
            plan.ids.push_back({id, Action::kRemove});
        }
    }
    InstalledIndex staying_index;
    for (const Record &record : staying) {
        staying_index.add(record);
    }
    for (Entry &entry : entries) {
        Action action = Action::kKeep;
        if (Status planned = plan_entry(store, staying_index, entry, &plan, &action, &touches_ca);
            !planned.ok()) {
            errors->push_back(printable(path) + ":" + std::to_string(entry.line) + ": " +
                              quoted(entry.id) + ": " + planned.failure().message);
            // The other entries are still planned, so that one run names every line that fails
            // here.
            continue;
        }
        plan.ids.push_back({entry.id, action});
    }
    // A CA that goes or changes may take the CRL of its key along.
    bool ca_changes = false;
    for (const Planned &planned : plan.ids) {
        const Record *old = store.record_of(planned.id);
        // Looks at the type before the change. A new CA does not count, as it takes no CRL away; a
        // CA that is replaced, removed or turned into a plain certificate does.
        ca_changes = ca_changes || (old != nullptr && planned.action != Action::kKeep &&
                                    old->value(prop::type) == cert_util_type_ca());
    }
    const std::size_t before_crl = plan.journal.steps.size();
    if (Status planned = plan_crl_file(store, manifest, result_cas(staying, entries), ca_changes,
                                       &plan, errors, path);
        !planned.ok()) {
        return planned.failure();
    }
    // Steps for the CRL file call for the sync too, even when no CA changes.
    touches_ca = touches_ca || plan.journal.steps.size() != before_crl;
    if (touches_ca && !plan.journal.steps.empty()) {
        // One sync for all changes, placed last so that it sees the files as the steps before it
        // leave them.
        plan.journal.steps.push_back(Step::sync_ca_folder());
    }
    // Checked with the sync counted in: a manifest that installs one new CA needs four steps,
    // three for the id and one for the sync.
    if (plan.journal.steps.size() > kMaxApplySteps) {
        errors->push_back(printable(path) + ": the change needs more than " +
                          std::to_string(kMaxApplySteps) + " steps");
    }
    return plan;
}

// The plan as a JSON document (docs/certstore.schema.json, "apply").
void print_plan(const std::string &manifest, const ApplyPlan &plan,
                std::map<Action, std::size_t> &counts, bool dry_run) {
    JsonBuilderPtr builder(json_builder_new());
    JsonBuilder *b = builder.get();
    json_builder_begin_object(b);
    add_string(b, "manifest", manifest);
    add_bool(b, "dry_run", dry_run);
    // False in a dry run even where steps are planned: it tells what was done, not what would be.
    // The actions in "ids" and "crls" show the latter.
    add_bool(b, "changed", !dry_run && !plan.journal.steps.empty());
    json_builder_set_member_name(b, "ids");
    json_builder_begin_array(b);
    for (const Planned &planned : plan.ids) {
        json_builder_begin_object(b);
        add_string(b, "id", planned.id);
        add_string(b, "action", std::string(action_name(planned.action)));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "crls");
    json_builder_begin_array(b);
    for (const PlannedCrl &crl : plan.crls) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "issuer_ids");
        json_builder_begin_array(b);
        for (const std::string &id : crl.ids) {
            json_builder_add_string_value(b, id.c_str());
        }
        json_builder_end_array(b);
        add_string(b, "issuer", crl.issuer);
        add_string(b, "action", std::string(action_name(crl.action)));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "counts");
    json_builder_begin_object(b);
    for (const Action action :
         {Action::kInstall, Action::kReplace, Action::kKeep, Action::kRemove}) {
        // Each action is named even when its count is zero: operator[] adds the missing ones,
        // which is why counts is not const. The numbers given by apply() are those of ids, without
        // the CRLs.
        json_builder_set_member_name(b, action_name(action));
        json_builder_add_int_value(b, static_cast<gint64>(counts[action]));
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
    print_json(b);
}

// One CRL of the plan for people: "the CRL of 'ca'" (of its issuer where
// no CA signed it).
std::string crl_label(const PlannedCrl &crl) {
    // The issuer is raw text from the CRL and goes through printable(); ids_text() quotes the ids
    // itself.
    return "the CRL of " + (crl.ids.empty() ? printable(crl.issuer) : ids_text(crl.ids));
}

// Returns the exit status. The manifest is read and checked before the lock is asked for, so a
// faulty one is reported without waiting for other commands.
int apply(const ApplyOptions &options) {
    std::vector<std::string> errors;
    Manifest manifest = read_manifest(options.manifest, &errors);
    // Holds errors by reference, so the same function later reports what plan_apply() adds.
    const auto failed = [&errors] {
        for (const std::string &error : errors) {
            report(fail("apply: " + error));
        }
        return 1;
    };
    if (!errors.empty()) {
        return failed();
    }
    Result<StoreLock> lock =
        lock_store(options.dry_run ? LockMode::kShared : LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("apply", "", lock.failure()));
    }
    // Must come before read_store(), whose load is the one to be shared.
    if (!options.dry_run) {
        // Its read and its change share one load of each file; a prune is
        // taken to remove records (else its change makes a load of its own).
        load_once_for(options.prune ? LoadFor::kRemove : LoadFor::kStore);
    }
    const Result<Store> store = read_store();
    if (!store.ok()) {
        return report(about("apply", "", store.failure()));
    }
    Result<ApplyPlan> plan =
        plan_apply(store.value(), manifest, options.prune, &errors, options.manifest);
    if (!plan.ok()) {
        return report(about("apply", "", plan.failure()));
    }
    if (!errors.empty()) {
        return failed();
    }
    std::map<Action, std::size_t> counts;
    for (const Planned &planned : plan.value().ids) {
        ++counts[planned.action];
        // Printed while nothing is changed yet; only the "applied" line at the end tells that the
        // steps were carried out.
        if (!options.json) {
            printf("%s %s\n", action_name(planned.action), quoted(planned.id).c_str());
        }
    }
    std::map<Action, std::size_t> crl_counts;
    for (const PlannedCrl &crl : plan.value().crls) {
        ++crl_counts[crl.action];
        if (!options.json) {
            printf("%s %s\n", action_name(crl.action), crl_label(crl).c_str());
        }
    }
    // Takes the map by non-const reference, as operator[] adds the missing actions. Two installs
    // and one keep give "2 installed, 0 replaced, 0 removed, 1 kept".
    const auto counted = [](std::map<Action, std::size_t> &n) {
        return std::to_string(n[Action::kInstall]) + " installed, " +
               std::to_string(n[Action::kReplace]) + " replaced, " +
               std::to_string(n[Action::kRemove]) + " removed, " +
               std::to_string(n[Action::kKeep]) + " kept";
    };
    std::string summary = counted(counts);
    if (!plan.value().crls.empty()) {
        summary += "; CRLs: " + counted(crl_counts);
    }
    // Both forms of a dry run return here, before the permission check, the staging and the
    // transaction.
    if (options.dry_run && options.json) {
        print_plan(options.manifest, plan.value(), counts, true);
        return 0;
    }
    if (options.dry_run) {
        printf("dry run of %s: %s; nothing changed\n", printable(options.manifest).c_str(),
               summary.c_str());
        return 0;
    }
    const Journal &journal = plan.value().journal;
    // Without steps the store already holds what the manifest lists; nothing is staged or written
    // and the run still succeeds.
    if (!journal.steps.empty()) {
        if (Status permitted = may_change(lock.value()); !permitted.ok()) {
            return report(about("apply", "", permitted.failure()));
        }
        // Staged before the transaction begins, because a journal may be finished by a later
        // command, which needs the contents to be there. If staging fails halfway, what was staged
        // is cleared away.
        if (Status staged = stage_contents(plan.value().staged); !staged.ok()) {
            (void)remove_staged();
            return report(about("apply", "", staged.failure()));
        }
        // Each step finds what it writes as a settling would: the staged
        // contents, the certificate's file.
        Plan steps;
        steps.journal = journal;
        Transaction transaction(lock.value());
        if (Status done = carry_out(&transaction, steps); !done.ok()) {
            // Once the journal has begun, the staged contents belong to it and are needed to
            // finish it, so they are removed only if it never began.
            if (!transaction.begun()) {
                (void)remove_staged();  // of a journal never written
            }
            transaction.abort();
            return report(about("apply", "", done.failure()));
        }
        change_complete("apply " + quoted_path(options.manifest));
    }
    if (options.json) {
        print_plan(options.manifest, plan.value(), counts, false);
    } else {
        printf("applied %s: %s\n", printable(options.manifest).c_str(), summary.c_str());
    }
    return 0;
}

int run_apply(const CommandLine &line) {
    ApplyOptions options;
    // Takes for granted that FILE was given; the number of arguments is not checked here.
    options.manifest = line.arguments[0];
    options.prune = line.has("--prune");
    options.dry_run = line.has("--dry-run");
    options.json = line.has("--json");
    return apply(options);
}

}  // namespace

// The entry through which the command is reached. The option names in it must match those that
// run_apply() asks for, and the help text repeats rules kept by the planning functions above, so a
// change there needs one here.
const Command kApplyCommand = {
    "apply",
    run_apply,
    "apply FILE [--prune] [--dry-run] [--json]",
    "make the store hold what a manifest lists",
    "Makes the store hold the certificates and CRLs that the manifest FILE\n"
    "lists, in one transaction: installs what is missing, replaces what\n"
    "differs, keeps what is there already (nothing written), and with\n"
    "--prune removes the ids that FILE does not list.  Each line of FILE is\n"
    "  cert ID CERT [allow-subject-change]\n"
    "  ca ID CERT [allow-subject-change]\n"
    "  crl CRL\n"
    "with CERT the certificate's file (PEM or DER) and CRL a CRL's file (PEM\n"
    "or DER, at most 1 MiB), relative to the folder of FILE or absolute,\n"
    "without blanks; blank lines and lines that start with '#' are\n"
    "comments.  The rules of install and replace hold: a new certificate of\n"
    "another subject or other subjectAltNames than the one its ID holds is\n"
    "refused unless its line ends in allow-subject-change.  With crl lines\n"
    "the CRL file holds exactly those CRLs: each signed by a CA of the\n"
    "result, one per key, none older than the installed CRL of its key.\n"
    "Without, it keeps its CRLs but those of a CA key that the apply takes\n"
    "away.  Any error (a missing file, an id listed twice, a certificate that\n"
    "install refuses, a CRL that no CA of the result signs) changes nothing\n"
    "and is named with its line (status 1).  An interrupted apply is\n"
    "finished by the next command once its journal is written, else nothing\n"
    "changed.  Prints one line per id (install, replace, keep or remove ID)\n"
    "and per CRL (install, replace, keep or remove the CRL of ID).\n"
    "--prune    remove the ids that FILE does not list\n"
    "--dry-run  print the plan and change nothing\n"
    "--json     print the plan as a JSON document (certstore(1), JSON OUTPUT)\n",
    {{"--prune", false}, {"--dry-run", false}, {"--json", false}},
    1,
    false};

}  // namespace certstore
