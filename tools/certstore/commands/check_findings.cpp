// SPDX-License-Identifier: MIT
// certstore check: the examination of the store's three places.
//
// A certificate lives in three places: its registry entry, its property
// record and its file in the store folder.  The examination compares the
// three with each other and looks into each; a record is held against the
// properties that its own "pem" gives, by the rules install applies.
#include "commands/check_findings.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "rules/record_rules.h"
#include "store/ca_folder.h"
#include "store/leftovers.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <openssl/err.h>

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace certstore {
namespace {

// The id as the last words of a command line: after "--" where it could
// pass for an option.
std::string id_words(const std::string &id) {
    // Shell quoting alone does not help with an id such as "-x": the shell removes the quotes and
    // the program still sees a leading dash.
    return (!id.empty() && id[0] == '-' ? "-- " : "") + shell_quote(id);
}

std::string remove_command(const std::string &id) {
    return certstore_command() + " remove " + id_words(id);
}

// file is put in unquoted, so it must be a plain word; callers pass placeholders such as CERT.pem,
// which the user replaces.
std::string reinstall_command(const std::string &id, const char *file) {
    // A remove of what is partly gone succeeds, naming what was missing.
    return remove_command(id) + " && " + certstore_command() + " install " + id_words(id) + " " +
           file;
}

std::string renew_command(const std::string &id) {
    return certstore_command() + " replace " + id_words(id) + " RENEWED.pem";
}

std::string rehash_command() { return certstore_command() + " rehash"; }

// Collects findings in one pass over a loaded store. examine_registry() must come first: it fills
// the lookup tables that the record, folder and CRL steps read. Parsed certificates are cached for
// the steps to share. The tables hold pointers into the Store, which has to outlive the object and
// stay unchanged meanwhile.
class Examination {
public:
    Examination(const Store &store, long days) : store_(store), days_(days) {}

    // The findings; a failure where the store folder cannot be listed.
    Result<std::vector<Finding>> run() {
        examine_registry();
        examine_records();
        // If a folder cannot be listed, the findings gathered so far are dropped and the failure
        // is returned alone. An unreadable CRL file, by contrast, becomes a finding and does not
        // end the examination.
        if (Status listed = examine_store_folder(); !listed.ok()) {
            return listed.failure();
        }
        if (Status listed = examine_ca_folder(); !listed.ok()) {
            return listed.failure();
        }
        examine_crls();
        // The findings are moved out, so run() is meant to be called once per object.
        return std::move(findings_);
    }

    // The certificate of each record's "pem" (by the records' order;
    // nullptr where it does not parse), as the examination parsed it.
    std::vector<X509Ptr> take_certificates() {
        std::vector<X509Ptr> certificates;
        for (const Record &record : store_.records) {
            // Makes sure that the cache has an entry for the record, without which at() would
            // throw. The certificate is then moved out of the cache and leaves nullptr there, so
            // this has to come after run() and be the last use of the object.
            stored_certificate(record);
            certificates.push_back(std::move(parsed_.at(&record).cert));
        }
        return certificates;
    }

    // id is empty for a finding that belongs to no certificate, and file may be "" where there is
    // no path to name. mend tells the user how to put the matter right, mostly as a command line.
    void add(Severity severity, const char *kind, const std::optional<std::string> &id,
             const std::string &file, const std::string &message, const std::string &mend) {
        findings_.push_back({severity, kind, id, file, message, mend});
    }

private:
    void examine_registry() {
        std::map<std::string, std::string> owners;  // path -> first id naming it
        // The index is complete before the first entry is looked at, because entries and records
        // need not come in the same order. emplace() keeps the first record of an id and ignores
        // later ones.
        for (const Record &record : store_.records) {
            if (record.id) {
                records_.emplace(*record.id, &record);
            }
        }
        for (const auto &[id, name] : store_.registry) {
            files_.emplace(id, &name);  // the first entry of an id counts
            const std::string path = name.empty() ? "" : registered_path(name);
            const auto found = records_.find(id);
            const Record *record = found != records_.end() ? found->second : nullptr;
            // The loop goes on after this finding: the registered file is still examined, only
            // without a record to compare it with.
            if (record == nullptr) {
                add(Severity::kDamage, "missing-properties", id, path,
                    "registered with file " + quoted_path(name) + ", but it has no properties",
                    remove_command(id));
            }
            if (name.empty()) {
                add(Severity::kDamage, "empty-file-name", id, "",
                    "its registry entry names no file", remove_command(id));
                continue;
            }
            if (!inside_store_folder(name)) {
                // Never read: it may be any file of the system, or a FIFO.
                add(Severity::kDamage, "outside-store", id, path,
                    "its registry entry names " + quoted_path(name) +
                        ", which is not in the store folder " + printable(store_folder()),
                    remove_command(id));
                continue;
            }
            if (is_store_own_file(path)) {
                // Never read, and never to be removed with the entry.
                add(Severity::kDamage, "store-file", id, path,
                    "its registry entry names " + quoted_path(name) +
                        ", a file of the store itself",
                    remove_command(id));
                continue;
            }
            // emplace() inserts only if the path is new. If "a" and then "b" name one file, "a"
            // becomes the owner, and "b" is reported as sharing it and does not have the file
            // examined a second time.
            if (const auto [owner, first] = owners.emplace(path, id); !first) {
                add(Severity::kDamage, "shared-file", id, path,
                    "its file is the file of " + quoted(owner->second) + " as well",
                    remove_command(id));
                continue;
            }
            // Remembered so that examine_store_folder() does not report the file as an orphan.
            // Entries turned away by the tests above do not get here.
            store_names_.insert(base_name_of(path));
            examine_file(id, path, record);
        }
    }

    // The registered file holds the certificate of the record's "pem".
    void examine_file(const std::string &id, const std::string &path, const Record *record) {
        int open_errno = 0;
        Result<X509Ptr> file = read_certificate_file(path, {}, &open_errno);
        if (!file.ok()) {
            // Only ENOENT means that the file is missing; other failures, to open it or to make
            // sense of it, are reported as a bad file together with the reader's reason.
            const bool missing = open_errno == ENOENT;
            // The reader's message leads with the path, which the finding
            // names already.
            std::string why = file.failure().message;
            const std::string named_path = quoted_path(path) + " ";
            // rfind() with position 0 can match only at the start, so this is a prefix test. A
            // message made of the quoted path and "is empty" would become "the file is empty".
            if (why.rfind(named_path, 0) == 0) {
                why = "the file " + why.substr(named_path.size());
            }
            add(Severity::kDamage, missing ? "missing-file" : "bad-file", id, path,
                missing ? "its registered file does not exist" : why,
                reinstall_command(id, "CERT.pem"));
            return;
        }
        // Without a record or a stored PEM there is nothing to compare; the absent record has been
        // reported by examine_registry().
        if (record == nullptr || !record->values[prop::pem]) {
            return;
        }
        X509 *const stored = stored_certificate(*record).cert.get();
        // X509_cmp() gives 0 for the same certificate. A null stored certificate means that the
        // PEM did not parse, which is a matter for the examination of the record, not of the file.
        if (stored != nullptr && X509_cmp(stored, file.value().get()) != 0) {
            add(Severity::kDamage, "file-mismatch", id, path,
                "its file holds another certificate (SHA-256 " +
                    sha256_fingerprint(file.value().get()) + ") than its \"pem\" property (" +
                    sha256_fingerprint(stored) + ")",
                reinstall_command(id, "CERT.pem"));
        }
    }

    void examine_records() {
        for (const Record &record : store_.records) {
            // Without a decoded id no remove command can be formed, so the advice is to edit the
            // properties file by hand, and the other tests, which need the id, are skipped.
            if (!record.id) {
                add(Severity::kDamage, "unreadable-record", std::nullopt, store().properties,
                    "a record's name does not decode to a certificate id",
                    std::string("remove the record from ") + store().properties + " by hand");
                continue;
            }
            const std::string &id = *record.id;
            const auto entry = files_.find(id);
            const std::string *name = entry != files_.end() ? entry->second : nullptr;
            // The path stays empty when the id has no entry or the entry names no file; the
            // findings below then carry no file.
            const std::string path =
                name != nullptr && !name->empty() ? registered_path(*name) : "";
            // With no entry to give a name, the path is the one that the id would lead to. The
            // examination of the record goes on afterwards.
            if (name == nullptr) {
                add(Severity::kDamage, "not-registered", id, registered_path(store_file_name(id)),
                    "it has properties, but no registry entry", remove_command(id));
            }
            // A record that was not read whole is not compared with its certificate, since absent
            // values would show up as contradictions.
            if (record.problem) {
                add(Severity::kDamage, "unreadable-record", id, path, *record.problem,
                    reinstall_command(id, "CERT.pem"));
                continue;
            }
            examine_values(id, path, record);
        }
    }

    // Goes from the basic to the specific. A wrong type does not end the examination, but a PEM
    // that does not parse or that install would refuse does, because the later tests need a usable
    // certificate.
    void examine_values(const std::string &id, const std::string &path, const Record &record) {
        const std::string &type = record.value(prop::type);
        if (type != cert_util_type_cert() && type != cert_util_type_ca()) {
            add(Severity::kDamage, "bad-type", id, path,
                "its \"type\" is '" + printable(type) + "', neither '" + cert_util_type_cert() +
                    "' nor '" + cert_util_type_ca() + "'",
                reinstall_command(id, "CERT.pem"));
        }
        const Parsed &parsed = stored_certificate(record);
        X509 *const cert = parsed.cert.get();
        if (cert == nullptr) {
            add(Severity::kDamage, "bad-pem", id, path,
                "its \"pem\" property holds no certificate (" + parsed.why + ")",
                reinstall_command(id, "CERT.pem"));
            return;
        }
        // The type is handed in, as it is at install, and comes from the record itself; the
        // remaining values are worked out from the certificate and then held against the stored
        // ones.
        const PropertyValues derived = derive_properties(cert, type.c_str());
        if (const std::optional<std::string> fault = certificate_fault(cert, derived)) {
            add(Severity::kDamage, "bad-pem", id, path,
                "its \"pem\" property holds a certificate that install refuses: " + *fault,
                reinstall_command(id, "CERT.pem"));
            return;
        }
        // The differing keys are joined into one finding, so a record with several wrong values is
        // reported once and not once per key.
        if (const std::vector<std::string> keys = differing_keys(record, derived); !keys.empty()) {
            add(Severity::kDamage, "record-mismatch", id, path,
                "its record contradicts its certificate (its \"pem\") in " + join(keys, ", "),
                reinstall_command(id, "CERT.pem"));
        }
        if (type == cert_util_type_ca()) {
            if (const std::optional<std::string> fault = issuer_fault(cert)) {
                add(Severity::kWarning, "ca-not-issuer", id, path,
                    "its type is 'ca', but OpenSSL does not take its certificate as an issuer (" +
                        *fault + ")",
                    reinstall_command(id, "CA.pem") + " --ca");
            }
        }
        const std::string not_before = format_time(X509_get0_notBefore(cert));
        const std::string not_after = format_time(X509_get0_notAfter(cert));
        // Dates that lie outside the wanted range are warnings, while dates that do not parse are
        // damage. With days_ at 30, a certificate that ends in 10 days is reported as expiring.
        switch (validity(cert, days_)) {
        case Validity::kValid:
            break;
        case Validity::kExpired:
            add(Severity::kWarning, "expired", id, path, "expired: not after " + not_after,
                renew_command(id));
            break;
        case Validity::kExpiring:
            add(Severity::kWarning, "expiring", id, path,
                "expires within " + std::to_string(days_) + " days: not after " + not_after,
                renew_command(id));
            break;
        case Validity::kNotYetValid:
            add(Severity::kWarning, "not-yet-valid", id, path,
                "not valid yet: not before " + not_before +
                    " (or the clock of the device is behind)",
                reinstall_command(id, "CURRENT.pem"));
            break;
        case Validity::kUnreadable:
            add(Severity::kDamage, "bad-pem", id, path,
                "the validity dates of its certificate do not parse",
                reinstall_command(id, "CERT.pem"));
            break;
        }
    }

    // A record's "pem" parsed once, for the file's comparison and the
    // record's own examination alike.
    struct Parsed {
        X509Ptr cert;
        std::string why;  // no cert: why not
    };
    // The key is the address of the record, so callers must pass an element of store_.records and
    // not a copy. A failed parse is cached too, with its reason, and is not tried again. The
    // returned reference survives later insertions, because an unordered_map does not move its
    // elements.
    const Parsed &stored_certificate(const Record &record) {
        auto [found, added] = parsed_.try_emplace(&record);
        if (added) {
            found->second.cert = parse_pem_certificate(record.value(prop::pem), &found->second.why);
        }
        return found->second;
    }

    // Files of the store folder that nothing explains.
    Status examine_store_folder() {
        const std::string folder = store_folder();
        std::unique_ptr<DIR, FnDeleter<closedir>> dir(opendir(folder.c_str()));
        if (!dir) {
            return fail("cannot list the store folder " + printable(folder) + ": " +
                        error_text(errno));
        }
        // readdir() promises no order, so the names are collected and sorted first; the findings
        // then come out in the same order on each run over the same folder.
        std::vector<std::string> names;
        while (const struct dirent *entry = readdir(dir.get())) {
            names.emplace_back(entry->d_name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string path = folder + "/" + name;
            // Names like the tool's temporary ones are leftovers or
            // look-alikes, reported as such.
            if (name == "." || name == ".." || store_names_.count(name) != 0 ||
                name.compare(0, sizeof kTempStart - 1, kTempStart) == 0 ||
                is_store_own_file(path)) {
                continue;
            }
            add(Severity::kDamage, "orphan-file", std::nullopt, path,
                "no registry entry names this file", remove_file_command(path));
        }
        return success();
    }

    // The CRLs of the CRL file: the file as certstore recorded it, each CRL
    // signed by a CA of the store, current, and revoking no installed
    // certificate; and a CRL for each CA that issued one while any is there.
    void examine_crls() {
        const std::string path = store().crl_file;
        bool recorded = false;
        const Result<std::vector<CrlPtr>> crls = read_crl_file(&recorded);
        if (!crls.ok()) {
            // What the file held is not known: the CRLs are to be installed
            // again, each from its CA.
            add(Severity::kDamage, "bad-crl-file", std::nullopt, path,
                crls.failure().message +
                    "; clients that check CRLs may accept revoked certificates",
                "rm -f -- " + shell_quote(path) + " " + shell_quote(crl_record_path()) + " && " +
                    certstore_command() +
                    " crl install CRL.pem  # then the current CRL of each CA");
            return;
        }
        // An empty list needs no recorded checksum, so a store without CRLs gives no warning here.
        if (!crls.value().empty() && !recorded) {
            add(Severity::kWarning, "crl-unrecorded", std::nullopt, path,
                "no SHA-256 of the CRL file is recorded in " + quoted_path(crl_record_path()) +
                    " (written by an older certstore, or by hand), so a change of it would "
                    "go unseen",
                certstore_command() +
                    " crl install CRL.pem  # a CRL of the file, which records it");
        }
        const StoreCas cas = store_cas(store_.records);
        std::set<std::string> with_crl;
        for (const CrlPtr &owned : crls.value()) {
            X509_CRL *const crl = owned.get();
            // One CRL can match several ids, for instance when the same CA is installed twice.
            // Each of them is noted as having a CRL, while the findings name only the first.
            const std::vector<std::string> issuers = crl_issuers(crl, cas.cas);
            if (issuers.empty()) {
                add(Severity::kDamage, "crl-unverified", std::nullopt, path,
                    "the CRL of " + printable(name_text(X509_CRL_get_issuer(crl))) +
                        " is signed by no CA of the store",
                    certstore_command() + " install ISSUER-ID ISSUER-CA.pem --ca");
                continue;
            }
            with_crl.insert(issuers.begin(), issuers.end());
            const std::string &by = issuers.front();
            const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
            // The next update is optional in a CRL, hence the null test. X509_cmp_current_time()
            // gives a negative number for a time in the past and 0 on error, so a date that cannot
            // be read is not called outdated.
            if (next != nullptr && X509_cmp_current_time(next) < 0) {
                add(Severity::kWarning, "crl-outdated", by, path,
                    "its CRL is past its next update, " + format_time(next),
                    certstore_command() + " crl install NEWER-CRL.pem");
            }
            X509 *const signer = store_ca(cas, by);
            for (const Record &record : store_.records) {
                X509 *const cert = record.id ? stored_certificate(record).cert.get() : nullptr;
                X509_REVOKED *entry = nullptr;
                // The issuer is tested before the serial number, because serial numbers are unique
                // only within one CA: number 5 of one CA says nothing about number 5 of another.
                // The lookup gives 1 for a revoked certificate and 2 for an entry marked as
                // removed from the CRL, which is not counted.
                if (cert != nullptr && issued_by(cert, signer) &&
                    X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(cert)) == 1) {
                    const auto file = files_.find(*record.id);
                    add(Severity::kDamage, "revoked", *record.id,
                        file != files_.end() ? registered_path(*file->second) : "",
                        "revoked by the CRL of " + quoted(by), renew_command(*record.id));
                }
            }
        }
        // A store without any CRL does not get a warning for each CA; a missing one matters only
        // beside CRLs of others.
        if (crls.value().empty()) {
            return;
        }
        // Clients that check CRLs refuse every certificate of a CA without one.
        for (const StoreCa &ca : cas.cas) {
            // A CA that has issued no other installed certificate is passed over, since no
            // certificate of this store would be refused for lack of its CRL.
            if (with_crl.count(ca.id) != 0 || !issued_another(ca)) {
                continue;
            }
            const auto file = files_.find(ca.id);
            add(Severity::kWarning, "crl-missing", ca.id,
                file != files_.end() ? registered_path(*file->second) : "",
                "it has no CRL in " + quoted_path(path) +
                    ", which holds CRLs of other CAs: clients that check CRLs (and certstore "
                    "verify) refuse every certificate it issued (\"unable to get certificate "
                    "CRL\")",
                certstore_command() + " crl install CA-CRL.pem  # a current CRL of this CA");
        }
    }

    // The returned certificate stays the property of cas. An unknown id gives nullptr, which
    // issued_by() accepts and answers with false.
    static X509 *store_ca(const StoreCas &cas, const std::string &id) {
        for (const StoreCa &ca : cas.cas) {
            if (ca.id == id) {
                return ca.cert.get();
            }
        }
        return nullptr;
    }

    // Whether ca's key signed cert, which names ca's subject as its issuer.
    static bool issued_by(X509 *cert, X509 *ca) {
        // The names are compared first, so the costly signature check runs only for a plausible
        // issuer. X509_verify() can also return a negative number on error, hence the comparison
        // with 1.
        const bool issued =
            ca != nullptr &&
            X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)) == 0 &&
            X509_verify(cert, X509_get0_pubkey(ca)) == 1;
        // A failed check leaves entries in OpenSSL's error queue of this thread; cleared here,
        // they cannot turn up as the reason of some later, unrelated failure.
        ERR_clear_error();
        return issued;
    }

    // Whether ca issued an installed certificate other than itself.
    bool issued_another(const StoreCa &ca) {
        for (const Record &record : store_.records) {
            X509 *const cert = record.id ? stored_certificate(record).cert.get() : nullptr;
            // Excluding the id alone would not be enough: a self-signed CA installed under a
            // second id would seem to have issued another certificate. Comparing the certificates
            // rules that out.
            if (cert != nullptr && *record.id != ca.id && X509_cmp(cert, ca.cert.get()) != 0 &&
                issued_by(cert, ca.cert.get())) {
                return true;
            }
        }
        return false;
    }

    // The CA folder against the store's CAs and the CRL file.
    Status examine_ca_folder() {
        const Result<std::vector<CaFolderProblem>> problems = ca_folder_problems(store_);
        if (!problems.ok()) {
            return problems.failure();
        }
        // Names that are missing, stale or dangling are damage that a rehash mends. A foreign file
        // belongs to no id, is only a warning, and is mended by removing it.
        for (const CaFolderProblem &problem : problems.value()) {
            const std::string path = ca_folder() + "/" + problem.name;
            switch (problem.kind) {
            case CaFolderProblem::kMissing:
                add(Severity::kDamage, "ca-name-missing", problem.id, path, problem.detail,
                    rehash_command());
                break;
            case CaFolderProblem::kStale:
                add(Severity::kDamage, "ca-name-stale", problem.id, path, problem.detail,
                    rehash_command());
                break;
            case CaFolderProblem::kDangling:
                add(Severity::kDamage, "ca-name-dangling", problem.id, path, problem.detail,
                    rehash_command());
                break;
            case CaFolderProblem::kForeign:
                add(Severity::kWarning, "ca-name-foreign", std::nullopt, path, problem.detail,
                    remove_file_command(path));
                break;
            }
        }
        return success();
    }

    const Store &store_;
    const long days_;
    std::vector<Finding> findings_;
    // Maps an id to its first record, as a pointer into store_.records.
    std::unordered_map<std::string, const Record *> records_;
    std::unordered_map<std::string, const std::string *> files_;  // id -> file name
    std::set<std::string> store_names_;  // names in the store folder that entries name
    std::unordered_map<const Record *, Parsed> parsed_;
};

}  // namespace

std::string remove_file_command(const std::string &path, const char *when) {
    struct stat st {};
    // lstat() keeps a symbolic link to a folder from counting as a folder, so the link gets a
    // plain rm. If the path cannot be examined, the plain form is used as well.
    const bool folder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The remark follows a #, so the shell ignores it when the whole line is pasted, and the --
    // keeps a path with a leading dash from being read as an option.
    return (folder ? "rm -r -- " : "rm -- ") + shell_quote(path) + "  # " + when;
}

Result<std::vector<Finding>> examine_store(const Store &store, long days,
                                           std::vector<X509Ptr> *certificates) {
    Examination examination(store, days);
    Result<std::vector<Finding>> findings = examination.run();
    // The certificates are taken only after a successful run and only if the caller wants them; on
    // failure *certificates stays untouched. The order matters, because taking them empties the
    // cache that run() relies on.
    if (findings.ok() && certificates != nullptr) {
        *certificates = examination.take_certificates();
    }
    return findings;
}

}  // namespace certstore
