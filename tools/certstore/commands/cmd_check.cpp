// SPDX-License-Identifier: MIT
// certstore check: health check of the whole store.
//
// A certificate lives in three places: its registry entry, its property
// record and its file in the store folder.  The check compares the three
// with each other and looks into each, under the shared store lock (or, for
// a user who may not take it, from one read that no change overlapped), so
// that no change made by certstore is seen half done.  Each finding names the id
// and the file it is about and the command that mends it.
#include "c_objects.h"
#include "commands/check_findings.h"
#include "commands/command.h"
#include "output/metrics.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/leftovers.h"
#include "store/records.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace certstore {
namespace {

// Exit statuses of check (1 stays the tool's own failure, as everywhere).
constexpr int kStatusClean = 0;
// The values must rise with severity, because status_of() keeps the largest one it meets. A new
// status has to fit that order and still stay clear of 1.
constexpr int kStatusWarnings = 2;
constexpr int kStatusDamage = 3;

// Filled by run_check() from the command line and then only read by check(). json and metrics both
// claim stdout, so run_check() refuses the pair before check() starts; metrics_file goes with
// either of them or with the plain text.
struct CheckOptions {
    // Stays at 30 when --expiring is absent; a given value must pass parse_days(). The help text
    // at the end of the file states this default too, so the two change together.
    long days = 30;
    bool json = false;
    bool repair = false;
    bool metrics = false;      // the metrics on stdout, instead of the findings
    std::string metrics_file;  // and/or in this file
};

// Whether contents are staged for an apply that stopped before it wrote its
// journal: the folder is there, and no journal.
bool staged_without_journal() {
    // lstat() looks at the name itself, so a symbolic link at that path counts as present even
    // when its target is gone. A journal that was refused makes the answer false: pending.ok()
    // fails, and whether the folder belongs to a transaction cannot then be told.
    struct stat st {};
    const Result<std::optional<Journal>> pending = pending_transaction();
    return pending.ok() && !pending.value() && lstat(staged_folder().c_str(), &st) == 0;
}

// The tool's leftovers and an interrupted transaction, as findings; the
// transaction, if there is one.
std::optional<Journal> examine_transaction(std::vector<Finding> *findings) {
    // Stays empty both when there is no journal and when the journal was refused. In the second
    // case the caller has no id or file to compare with, so no later finding is held back as
    // explained.
    std::optional<Journal> interrupted;
    Result<std::optional<Journal>> pending = pending_transaction();
    if (!pending.ok()) {
        // Nothing of the tool's settles a journal that it refuses: it is
        // for people to look at and remove.  One that this user may not
        // read is the store's owner's to settle.
        const bool owners = access(journal_path().c_str(), R_OK) != 0 && errno == EACCES;
        // No id is given, since a refused journal yields none that could be relied on. The mend
        // depends on owners: a journal this user merely may not read is mended by the repair
        // command, any other refused journal by removing the file after a person has looked at it.
        // The errno test above works only directly after the access() that failed.
        findings->push_back(
            {Severity::kDamage, "interrupted-transaction", std::nullopt, journal_path(),
             pending.failure().message,
             owners ? std::string(kRepairCommand)
                    : remove_file_command(journal_path(), "once you have looked at it")});
    } else if (pending.value()) {
        // The journal is kept as well as reported, because check() uses its id and file to drop
        // findings that settling the transaction would mend.
        interrupted = pending.value();
        findings->push_back({Severity::kDamage, "interrupted-transaction", interrupted->id,
                             journal_file(*interrupted),
                             "the store is in the middle of " + describe(*interrupted),
                             kRepairCommand});
    }
    for (const std::string &path : leftover_files()) {
        findings->push_back({Severity::kDamage, "leftover-file", std::nullopt, path,
                             "a temporary file that a stopped write left behind", kRepairCommand});
    }
    // Contents staged for an apply that stopped before its journal: what
    // the next command sweeps (settle_store()).  With a journal they are
    // the interrupted transaction's.
    if (staged_without_journal()) {
        // staged_without_journal() said only that the name exists; here the kind and the owner
        // decide the mend. As lstat() does not follow links, a link to a folder is not a folder
        // for S_ISDIR and so never counts as the user's own. The fields of st are read only when
        // lstat() succeeded.
        struct stat st {};
        const bool own = lstat(staged_folder().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         st.st_uid == geteuid();
        findings->push_back(
            {Severity::kDamage, "leftover-staged", std::nullopt, staged_folder(),
             own ? "contents staged for an apply that stopped before its "
                   "journal was written"
                 : "named like the folder of an apply's staged contents but "
                   "not the running user's folder; certstore leaves it alone",
             own ? std::string(kRepairCommand)
                 : remove_file_command(staged_folder(), "once you have looked at it")});
    }
    // These are warnings with a removal command, not damage with the repair command, since
    // certstore does not touch such files itself and a repair would leave the finding standing.
    for (const LookAlike &other : look_alike_files()) {
        findings->push_back(
            {Severity::kWarning, "temporary-look-alike", std::nullopt, other.path,
             "named like a temporary file but " + other.why + "; certstore leaves it alone",
             remove_file_command(other.path)});
    }
    return interrupted;
}

// Whether a finding follows from the interrupted transaction: it is about
// the same id or the same file, and settling the transaction mends it.
bool explained_by(const Journal &journal, const Finding &finding) {
    // Either match is enough. With a journal for id web and file web.pem, a finding about web is
    // explained whatever file it names, and so is a finding about another id that names web.pem.
    // An empty file is ruled out first, so that a finding without a file cannot match by
    // emptiness, and the id is tested before it is dereferenced.
    return (finding.id && *finding.id == journal.id) ||
           (!finding.file.empty() && finding.file == journal_file(journal));
}

// The two words appear in the text lines, in the JSON severity member and in the findings handed
// to the metrics, so changing one changes all three outputs for whoever parses them.
const char *severity_name(Severity severity) {
    return severity == Severity::kDamage ? "damage" : "warning";
}

// The worst finding decides. A warning, a damage and another warning give 2, then 3, then still 3;
// an empty list leaves the clean status.
int status_of(const std::vector<Finding> &findings) {
    int status = kStatusClean;
    for (const Finding &finding : findings) {
        status = std::max(status,
                          finding.severity == Severity::kDamage ? kStatusDamage : kStatusWarnings);
    }
    return status;
}

// Counts the union of ids from the registry and the records, so a certificate known to both counts
// once. Registry entries a and b with records b, c and one without an id give the set a, b, c plus
// 1, which is 4.
std::size_t certificate_count(const Store &store) {
    std::set<std::string> ids;
    for (const auto &entry : store.registry) {
        ids.insert(entry.first);
    }
    std::size_t undecodable = 0;
    for (const Record &record : store.records) {
        if (record.id) {
            ids.insert(*record.id);
        } else {
            // A record without an id cannot be matched to a registry entry or to another record,
            // so each one counts as a certificate of its own.
            ++undecodable;
        }
    }
    return ids.size() + undecodable;
}

void print_text(const std::vector<std::string> &repaired, const std::vector<Finding> &findings,
                std::size_t certificates) {
    // In the journal, damage is an error and a warning a warning.
    const auto tag = [](Priority priority) { return journal_prefix(stdout, priority); };
    // What was repaired comes first, as the findings below describe the store after the repair.
    for (const std::string &line : repaired) {
        printf("%srepaired: %s\n", tag(Priority::kNotice), line.c_str());
    }
    std::size_t damage = 0;
    for (const Finding &f : findings) {
        // Only damage is counted; the summary gets the number of warnings by subtracting it from
        // the size of the list. That holds as long as there are just two severities.
        damage += f.severity == Severity::kDamage ? 1 : 0;
        std::string line =
            tag(f.severity == Severity::kDamage ? Priority::kErr : Priority::kWarning);
        // Prefix and quoting aside, a finished line reads like: warning expired: web, file
        // web.pem: MESSAGE; mend: COMMAND. The file part is left out when the finding names none,
        // while a missing id is spelled out so that the line keeps its shape.
        line += std::string(severity_name(f.severity)) + " " + f.kind + ": ";
        line += f.id ? quoted(*f.id) : std::string("(no id)");
        line += f.file.empty() ? "" : ", file " + quoted_path(f.file);
        line += ": " + f.message + "; mend: " + f.mend;
        printf("%s\n", line.c_str());
    }
    const char *noun = certificates == 1 ? "certificate" : "certificates";
    if (findings.empty()) {
        printf("%sok: %zu %s, no findings\n", tag(Priority::kInfo), certificates, noun);
    } else {
        // For 5 certificates, 1 damage and 2 warnings this prints "5 certificates: 1 finding of
        // damage, 2 warnings". The line takes the error priority as soon as there is one damage,
        // so its priority is that of the worst finding above it.
        printf("%s%zu %s: %zu finding%s of damage, %zu warning%s\n",
               tag(damage > 0 ? Priority::kErr : Priority::kWarning), certificates, noun, damage,
               damage == 1 ? "" : "s", findings.size() - damage,
               findings.size() - damage == 1 ? "" : "s");
    }
}

// Builds one object with the members status, certificates, repaired and findings, the last two
// being arrays that are present even when empty. The status word comes from the same number that
// check() returns, so the object and the exit status cannot disagree.
void print_json_result(const std::vector<std::string> &repaired,
                       const std::vector<Finding> &findings, std::size_t certificates, int status) {
    // builder owns the object and frees it when the function returns; b is a borrowed pointer for
    // the calls of the C library and must not outlive it.
    JsonBuilderPtr builder(json_builder_new());
    JsonBuilder *b = builder.get();
    json_builder_begin_object(b);
    add_string(b, "status",
               status == kStatusClean      ? "ok"
               : status == kStatusWarnings ? "warnings"
                                           : "damage");
    json_builder_set_member_name(b, "certificates");
    json_builder_add_int_value(b, static_cast<gint64>(certificates));
    json_builder_set_member_name(b, "repaired");
    json_builder_begin_array(b);
    for (const std::string &line : repaired) {
        json_builder_add_string_value(b, json_safe(line).c_str());
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "findings");
    json_builder_begin_array(b);
    for (const Finding &f : findings) {
        json_builder_begin_object(b);
        add_string(b, "severity", std::string(severity_name(f.severity)));
        add_string(b, "kind", std::string(f.kind));
        add_string(b, "id", f.id);
        // An absent file is an empty string in Finding but an empty optional here, so that the
        // member comes out as null, as the help text promises, and not as an empty string. The id
        // is already optional and needs no such step.
        const std::optional<std::string> path =
            f.file.empty() ? std::nullopt : std::optional<std::string>(f.file);
        add_string(b, "path", path);
        add_string(b, "file", path);  // deprecated: the same as path
        add_string(b, "message", f.message);
        add_string(b, "mend", f.mend);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    print_json(b);
}

// Settles an interrupted transaction and removes the tool's leftovers: what
// needs no judgement.  Returns what was done, for people.
Result<std::vector<std::string>> repair(const StoreLock &lock) {
    // Holds the lines in the order in which they are shown: first what settle_store() adds, then
    // the leftovers, then the CA folder. If it ends up empty, check() takes it that nothing was
    // changed.
    std::vector<std::string> done;
    std::vector<std::string> leftovers;
    // The leftovers are listed before settle_store() runs, because afterwards they could no longer
    // be found and named. The lines wait in a list of their own and join done only once settling
    // has succeeded, so a failed run does not claim removals.
    for (const std::string &path : leftover_files()) {
        leftovers.push_back("removed the leftover file " + quoted_path(path));
    }
    if (staged_without_journal()) {
        leftovers.push_back("removed the staged contents " + quoted_path(staged_folder()));
    }
    // A failure ends the repair here, before the CA folder is rebuilt and before an examination;
    // check() then reports the failure instead of findings.
    if (Status settled = settle_store(lock, &done); !settled.ok()) {
        return settled.failure();
    }
    done.insert(done.end(), leftovers.begin(), leftovers.end());
    // Comes after settling, since undoing or finishing a transaction can change which certificates
    // the CA folder has to name. Rebuilding earlier could leave names for the state before.
    CaFolderReport rebuilt;
    if (Status linked = rebuild_ca_folder(&rebuilt); !linked.ok()) {
        return linked.failure();
    }
    if (rebuilt.changed != 0) {
        done.push_back("rebuilt the CA folder " + quoted_path(ca_folder()) + ": " +
                       std::to_string(rebuilt.changed) + " names made, replaced or removed");
    }
    return done;
}

// Takes the lock, repairs if asked, examines the store, fills metrics and prints. Returns one of
// the three check statuses when the examination was made, otherwise what report() gives for the
// failure. Each failure returns before metrics is touched, so run_check() can still publish it as
// a check that was not made.
int check(const CheckOptions &options, CheckMetrics *metrics) {
    if (Status folders = check_store_folders(); !folders.ok()) {
        return report(folders);
    }
    // Only a repair writes, so only it takes the exclusive lock. Recovery::kLeave is passed in
    // both modes so that an interrupted transaction is still there afterwards: a plain check has
    // to report it, and a repair has to settle it itself to be able to list what was done.
    Result<StoreLock> lock = options.repair ? lock_store(LockMode::kExclusive, Recovery::kLeave)
                                            : lock_store(LockMode::kShared, Recovery::kLeave);
    if (!lock.ok()) {
        return report(lock);
    }
    std::vector<std::string> repaired;
    if (options.repair) {
        // A user who may not change the store is told so, as by install,
        // before the repair tries its first change.
        if (reading_without_lock()) {
            return report(may_change(lock.value()));
        }
        // Runs before the examination, so the findings and the exit status tell what is still
        // wrong after the repair. A store whose only faults were repaired ends with status 0.
        Result<std::vector<std::string>> done = repair(lock.value());
        if (!done.ok()) {
            return report(done);
        }
        repaired = std::move(done.value());
        // An empty list means that the repair found nothing to do, and then no completed change is
        // announced.
        if (!repaired.empty()) {
            change_complete("the repair of check --repair");
        }
    }
    // findings, store and parsed live outside the lambda, which fills them by reference, because
    // the printing and the metrics below need them after the last run of the examination.
    std::vector<Finding> findings;
    Store store;
    // The metrics take the certificates that the examination parsed.
    const bool want_metrics = options.metrics || !options.metrics_file.empty();
    std::vector<X509Ptr> parsed;
    // Everything reported comes from one view of the store: a reader
    // without the lock reads it all again when a change overlapped it.
    const auto examine = [&]() -> Status {
        // The lambda can run more than once; without this, findings from a run that a change
        // overlapped would be reported beside those of the next one.
        findings.clear();
        const std::optional<Journal> interrupted = examine_transaction(&findings);
        Result<Store> read = read_store();
        if (!read.ok()) {
            return read.failure();
        }
        // Moved to the outer variable before it is examined, so that the findings, the certificate
        // count and the metrics all rest on the same reading.
        store = std::move(read.value());
        Result<std::vector<Finding>> examined =
            examine_store(store, options.days, want_metrics ? &parsed : nullptr);
        if (!examined.ok()) {
            return examined.failure();
        }
        // Only the findings of examine_store() go through the filter. Those of
        // examine_transaction() are already in the list, and the one about the interrupted
        // transaction carries the journal's own id and file, so filtering it too would drop the
        // very finding that explains the others.
        for (Finding &finding : examined.value()) {
            if (!interrupted || !explained_by(*interrupted, finding)) {
                findings.push_back(std::move(finding));
            }
        }
        return success();
    };
    if (Status examined = read_consistently(examine); !examined.ok()) {
        return report(examined);
    }
    // Taken from the filtered list, so a finding explained by the transaction does not count by
    // itself; the transaction's own finding already makes the status damage.
    const int status = status_of(findings);
    status_is_answer();
    // Must come before store.records is moved into metrics two steps below. Counting afterwards
    // would miss the certificates known only by their record.
    const std::size_t certificates = certificate_count(store);
    // Set only now that the whole examination has succeeded. It tells a check without findings
    // apart from one that could not be made, as both have an empty list of findings.
    metrics->made = true;
    metrics->records = std::move(store.records);
    metrics->certificates = std::move(parsed);
    for (const Finding &f : findings) {
        metrics->findings.emplace_back(severity_name(f.severity), f.kind);
    }
    if (options.metrics) {
        return status;  // the metrics take stdout: run_check() writes them
    }
    // Also reached with --metrics-file alone: the findings then go to stdout as usual, and
    // run_check() writes the file afterwards.
    if (options.json) {
        print_json_result(repaired, findings, certificates, status);
    } else {
        print_text(repaired, findings, certificates);
    }
    return status;
}

// Accepts 0 to kMaxExpiringDays in at most six digits. "30" gives 30 and "007" gives 7, while
// "-1", " 5" and an empty text fail before strtol() is called. The largest value that can reach
// strtol() is 999999, which fits a long on every platform. A number above the limit is stored in
// days before false is returned, so callers must not use days after a failure.
bool parse_days(const std::string &text, long *days) {
    // Digits only (no sign, no spaces), and few enough that strtol cannot
    // overflow.
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *days = strtol(text.c_str(), nullptr, 10);
    return *days <= kMaxExpiringDays;
}

// Turns the command line into CheckOptions, runs check() and, if metrics were asked for, publishes
// them whatever the outcome. Wrong options return before the store is touched, so a usage error
// publishes no metrics.
int run_check(const CommandLine &line) {
    CheckOptions options;
    // has() is asked first because at() throws for an option that was not given; the same order is
    // kept for --metrics-file below.
    if (line.has("--expiring") && !parse_days(line.options.at("--expiring"), &options.days)) {
        return usage_error(kCheckCommand, "DAYS must be a whole number from 0 to " +
                                              std::to_string(kMaxExpiringDays));
    }
    options.json = line.has("--json");
    options.repair = line.has("--repair");
    options.metrics = line.has("--metrics");
    if (line.has("--metrics-file")) {
        options.metrics_file = line.options.at("--metrics-file");
    }
    if (options.metrics && options.json) {
        return usage_error(kCheckCommand, "--metrics and --json both take stdout");
    }
    // Created here and not in check(), so that it exists for publishing even when check() returned
    // early.
    CheckMetrics metrics;
    const int status = check(options, &metrics);
    // Without a metrics option nothing is published, and the status of the check is the exit
    // status as it stands.
    if (!options.metrics && options.metrics_file.empty()) {
        return status;
    }
    // A check that could not be made says so too (certstore_check_success 0).
    const Status published = publish_metrics(metrics, options.metrics, options.metrics_file);
    // Failed publishing takes the place of the check's own status: a check that found damage but
    // could not write its metrics file ends with the tool's failure and not with 3. Whoever reads
    // the metrics would otherwise not learn that they are out of date.
    return published.ok() ? status : report(published);
}

}  // namespace

// The fields are filled by position, so their order has to follow Command. In the option list,
// true marks the two options whose value run_check() reads, --expiring and --metrics-file. The
// help text repeats the finding kinds, the default and limit of DAYS, the JSON members and the
// exit statuses; nothing ties it to the code, so a change to one of these has to be made here as
// well.
const Command kCheckCommand = {
    "check",
    run_check,
    "check [--expiring DAYS] [--json|--metrics] [--metrics-file FILE] [--repair]",
    "health check of the whole store",
    "Compares the registry, the properties and the files of the store folder,\n"
    "and looks into each.  One line per finding: its severity, its kind, the\n"
    "id and the file it is about, what is wrong, and the command that mends\n"
    "it.  Damage:\n"
    "  interrupted-transaction  a certstore command was stopped halfway\n"
    "  leftover-file            a temporary file of a stopped write was left behind\n"
    "  leftover-staged          the staged contents of an apply stopped before its\n"
    "                           journal was written\n"
    "  missing-properties       a registry entry without properties\n"
    "  missing-file             a registry entry whose file does not exist\n"
    "  bad-file                 a registered file that holds no certificate,\n"
    "                           several, or is no regular file of at most 1 MiB\n"
    "  file-mismatch            a registered file with another certificate than\n"
    "                           its \"pem\" property\n"
    "  outside-store            a registry entry naming a file outside the store\n"
    "                           folder (never read)\n"
    "  empty-file-name          a registry entry naming no file\n"
    "  shared-file              a registry entry naming the file of another id\n"
    "  store-file               a registry entry naming a file of the store\n"
    "                           itself (the registry, ...): never read, and kept\n"
    "                           by remove\n"
    "  not-registered           properties without a registry entry\n"
    "  unreadable-record        properties that cannot be read whole\n"
    "  bad-type                 a \"type\" other than cert or ca\n"
    "  bad-pem                  a \"pem\" property that holds no certificate, or\n"
    "                           one that install refuses\n"
    "  record-mismatch          a record whose values differ from what its\n"
    "                           \"pem\" gives (the keys are named)\n"
    "  orphan-file              a file in the store folder that no entry names\n"
    "  ca-name-missing          a CA (or the CRL file's issuer) without its name\n"
    "                           in the CA folder, or a gap before a later number\n"
    "  ca-name-stale            a name in the CA folder for the wrong file or\n"
    "                           hash, or a second name of one CA\n"
    "  ca-name-dangling         a name in the CA folder for a file that is gone\n"
    "  revoked                  a certificate revoked by a CRL of a store CA\n"
    "  crl-unverified           a CRL that no CA of the store signed\n"
    "  bad-crl-file             a CRL file that is not the one its record\n"
    "                           names (missing, changed, a link, empty,\n"
    "                           damaged), or cannot be trusted\n"
    "Warnings:\n"
    "  expired                  not after is past\n"
    "  expiring                 not after falls within DAYS days (default 30)\n"
    "  not-yet-valid            not before is still ahead\n"
    "  crl-outdated             a CRL past its next update\n"
    "  ca-name-foreign          an entry in the CA folder that certstore did not\n"
    "                           make (OpenSSL clients trust one named HASH.N\n"
    "                           or HASH.rN all the same)\n"
    "  ca-not-issuer            a \"ca\" whose certificate OpenSSL does not\n"
    "                           take as an issuer\n"
    "  crl-missing              a CA that issued an installed certificate has\n"
    "                           no CRL while other CAs have one: CRL-checking\n"
    "                           clients refuse its certificates\n"
    "  crl-unrecorded           a CRL file without its SHA-256 record\n"
    "  temporary-look-alike     named like a temporary file of certstore but\n"
    "                           none, which certstore leaves alone\n"
    "What an interrupted transaction explains (its id, its file) is not\n"
    "reported again: settling it mends that.\n"
    "A mend is one shell command line, every word quoted for the shell; a\n"
    "word with a control character or a byte that is not UTF-8 is written in\n"
    "bash's $'...' form (\\xHH for such a byte), so that no such byte\n"
    "reaches the terminal: paste such a line into bash.\n"
    "--expiring DAYS  the window for expiring, 0 to 36500 days\n"
    "--json           one object: status (\"ok\", \"warnings\" or \"damage\"),\n"
    "                 certificates, repaired (what --repair did) and findings\n"
    "                 (objects with severity, kind, id, path (absolute),\n"
    "                 message, mend; id and path null where there is none;\n"
    "                 file, deprecated, the same as path)\n"
    "--repair         first settle an interrupted change (undone or\n"
    "                 finished), remove the leftover temporary files of\n"
    "                 certstore and rebuild its names in the CA folder, under\n"
    "                 the exclusive store lock; then check.  Nothing that\n"
    "                 needs a judgement is changed.\n"
    "--metrics        the Prometheus text format on stdout instead of the\n"
    "                 findings: certstore_certificate_not_after_timestamp_seconds\n"
    "                 per certificate, certstore_findings per severity and kind\n"
    "                 found, certstore_check_success (0: not made)\n"
    "--metrics-file FILE  the same in FILE (for a textfile collector), written\n"
    "                 under a temporary name in its folder and renamed; not\n"
    "                 in the store's own folders (/etc/certs/mgmt/ and below)\n"
    "Exit status: 0 no findings; 2 warnings only; 3 damage (with or without\n"
    "warnings); 1 the check could not be made (store unreadable, lock not\n"
    "taken, wrong command line, output not written).\n",
    {{"--expiring", true},
     {"--json", false},
     {"--repair", false},
     {"--metrics", false},
     {"--metrics-file", true}},
    0,
    false};

}  // namespace certstore
