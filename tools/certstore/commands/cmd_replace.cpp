// SPDX-License-Identifier: MIT
// certstore replace: put a new certificate (a renewal) under an installed id.
//
// The registry entry stays as it is; the file keeps its name and takes the
// new contents by a rename, so that a reader finds the old certificate or
// the new one under the id, never none; then the record is replaced.  The
// journal's point of no return is its first step: until the file is
// renamed nothing has changed, and once it is, the record follows from the
// file (store/settle.h), so an interrupted replace is finished.
//
// A CA replaced by a certificate of another key (or made a "cert") takes
// the CRL of its old key along, as a remove of it does: no CA of the store
// would sign that CRL any more, and a CRL-checking client refuses a CRL
// file that holds one.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "rules/record_rules.h"
#include "store/ca_folder.h"
#include "store/journal.h"
#include "store/plan.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/test_step.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <openssl/asn1.h>

#include <stdio.h>
#include <sys/stat.h>

namespace certstore {
namespace {

struct ReplaceOptions {
    std::string id;
    std::string file;
    const char *type = nullptr;  // --ca or --cert; else the type stays
    bool first = false;
    bool allow_subject_change = false;
};

struct ReplacePlan {
    std::string path;            // the id's file, which keeps its name
    Record old;                  // read whole
    X509Ptr old_cert;            // its "pem", parsed once; NULL where it does not parse
    std::string old_cert_error;  // why it does not
    bool unchanged = false;      // the id holds this certificate already
    Plan plan;
    // Where the CRL of the old CA's key goes: what the CRL file keeps ("":
    // nothing, the file goes).
    std::optional<std::string> crl_contents;
    std::optional<std::string> crl_kept;  // why the CRL file stays as it is
};

// The records of the store other than id's.
std::vector<Record> others_of(const Store &store, const std::string &id) {
    std::vector<Record> others;
    for (const Record &record : store.records) {
        if (!record.id || *record.id != id) {
            others.push_back(record);
        }
    }
    return others;
}

// Checks that cert may take the place of the certificate of the record
// old as type: that it keeps the id's meaning (its subject and
// subjectAltNames, unless options allow a change), and that OpenSSL takes
// it as an issuer where it is to be a CA.
Status check_identity(const ReplaceOptions &options, const ReplacePlan &plan, X509 *cert,
                      const std::string &type) {
    if (type == cert_util_type_ca()) {
        if (const std::optional<std::string> fault = issuer_fault(cert)) {
            return fail("OpenSSL does not take the new certificate as an issuer (" + *fault +
                        "), so it cannot be of type \"ca\"; --cert replaces it as a "
                        "cert");
        }
    }
    if (options.allow_subject_change) {
        return success();
    }
    if (!plan.old_cert) {
        return fail("its \"pem\" property holds no certificate to compare the new one "
                    "with (" +
                    printable(plan.old_cert_error) +
                    "); --allow-subject-change replaces it all the same");
    }
    if (const std::optional<std::string> change = identity_change(plan.old_cert.get(), cert)) {
        return fail(*change + "; --allow-subject-change allows that");
    }
    return success();
}

// Whether replacing the CA old by cert as type takes old's key away from
// it: cert is not a CA, or not of old's subject and key.  An old "pem"
// that does not parse signs no CRL of the store.
bool takes_ca_key_away(const ReplacePlan &plan, X509 *cert, const std::string &type) {
    if (plan.old.value(prop::type) != cert_util_type_ca()) {
        return false;
    }
    return plan.old_cert &&
           (type != cert_util_type_ca() || !same_crl_key(plan.old_cert.get(), cert));
}

// Where the old key of a CA signed a CRL of the CRL file and no other CA
// record shares that key, the CRL goes, or it would be a CRL that no CA of
// the store signs.  A CRL file that cannot be trusted as it is stays as it
// is (check names its damage).
void plan_crl(const Store &store, const std::string &id, const PropertyValues &v,
              ReplacePlan *plan) {
    const Result<std::vector<CrlPtr>> crls = trusted_crls(store_cas(store.records).cas);
    if (!crls.ok()) {
        plan->crl_kept = "kept the CRL file as it is: " + crls.failure().message;
        return;
    }
    std::vector<Record> after = others_of(store, id);
    Record renewed;
    renewed.id = id;
    for (std::size_t k = 0; k < kPropertyCount; ++k) {
        renewed.values[k] = v[k];
    }
    after.push_back(std::move(renewed));
    std::size_t dropped = 0;
    std::string contents = crls_signed_by(crls.value(), store_cas(after).cas, &dropped);
    if (dropped != 0) {
        plan->crl_contents = std::move(contents);
    }
}

// Checks that the certificate of *v can replace the one of id, before
// anything changes, and sets its type (*v's type is the old one unless
// options say otherwise).
Result<ReplacePlan> plan_replace(const Store &store, const ReplaceOptions &options, X509 *cert,
                                 PropertyValues *v) {
    const std::string &id = options.id;
    const std::string *entry = find_file(store.registry, id);
    const Record *old = find_record(store.records, id);
    if (entry == nullptr || old == nullptr) {
        // The library's message for an unknown id (status 4), where the
        // entry is missing.
        const Result<std::string> file = registered_file(id);
        return file.ok() ? Failure{CERT_UTIL_UNKNOWN_REFERENCE,
                                   quoted(id) + " has no property record; remove it and "
                                                "install it again"}
                         : file.failure();
    }
    // The id's own record whole, from the file loaded once already; of the
    // others, only what the rules below look at was read.
    ReplacePlan plan;
    std::vector<Record> whole;
    const Status read = read_records(id.c_str(), &whole);
    if (!read.ok() && service_lock_busy()) {
        return read.failure();  // another read would wait as long again
    }
    const bool read_whole = read.ok() && whole.size() == 1;
    plan.old = read_whole ? std::move(whole.front()) : *old;
    const std::optional<std::string> old_digest =
        read_whole ? record_digest(plan.old) : std::nullopt;
    if (!old_digest) {
        return fail("the property record of " + quoted(id) +
                    " cannot be read whole; see certstore check");
    }
    (*v)[prop::type] = options.type != nullptr ? options.type : plan.old.value(prop::type);
    // The rule of install, against every other id; against id itself it
    // tells the certificate that id holds already.
    if (std::optional<Failure> installed = installed_already(store.records, cert, *v, &id)) {
        return *installed;
    }
    if (installed_already({plan.old}, cert, *v)) {
        if (plan.old.value(prop::type) != (*v)[prop::type]) {
            return fail(quoted(id) + " holds this certificate already, as type " +
                        quoted(plan.old.value(prop::type)) +
                        "; remove it and install it again to change its type");
        }
        plan.unchanged = true;
        return plan;
    }
    plan.old_cert = parse_pem_certificate(plan.old.value(prop::pem), &plan.old_cert_error);
    plan.path = registered_path(*entry);
    if (!inside_store_folder(*entry)) {
        return fail(quoted_path(plan.path) + " is not in the store folder");
    }
    if (is_store_own_file(plan.path)) {
        return fail(quoted_path(plan.path) +
                    " is a file of the store itself, never a certificate's; see "
                    "certstore check");
    }
    if (const std::optional<std::string> owner = other_owner(store.registry, id, plan.path)) {
        return fail(quoted_path(plan.path) + " is the file of " + quoted(*owner) +
                    " too; see certstore check");
    }
    struct stat st {};
    if (lstat(plan.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(quoted_path(plan.path) +
                    " is missing or not a regular file; see certstore check");
    }
    if (Status kept = check_identity(options, plan, cert, (*v)[prop::type]); !kept.ok()) {
        return kept.failure();
    }
    const Result<std::optional<std::string>> old_file = file_digest(plan.path);
    if (!old_file.ok()) {
        return old_file.failure();
    }
    // The file by a rename, then the record, then the CRL file and its
    // record where the CRL of a CA's old key goes.  Until the rename
    // nothing has changed; after it, the rest is finished from the file.
    Journal &journal = plan.plan.journal;
    journal.command = CommandKind::kReplace;
    journal.id = id;
    journal.no_return = 1;
    plan.plan.add(
        Step::replace_file(plan.path, sha256_hex((*v)[prop::pem]), old_file.value().value_or("")),
        {(*v)[prop::pem], {}});
    plan.plan.add(Step::replace_record(record_digest(*v), *old_digest), {{}, *v});
    if (takes_ca_key_away(plan, cert, (*v)[prop::type])) {
        plan_crl(store, id, *v, &plan);
    }
    if (plan.crl_contents) {
        if (Status planned = plan.plan.add_crl_change(*plan.crl_contents); !planned.ok()) {
            return planned.failure();
        }
    }
    // The CA folder after the CRL file, so that no name of it dangles.
    if (plan.old.value(prop::type) == cert_util_type_ca() ||
        (*v)[prop::type] == cert_util_type_ca()) {
        plan.plan.add(Step::sync_ca_folder());
    }
    return plan;
}

std::string engine_words(const std::optional<std::string> &engine) {
    return engine && engine->empty() ? "none (the key is not in the secure element)"
                                     : engine_text(engine);
}

// What a device integrator wants to hear of a renewal that changes more
// than the certificate: its key engine, and an earlier end.
void warn_of_changes(const std::string &id, const ReplacePlan &plan, X509 *cert,
                     const PropertyValues &v) {
    const Record &old = plan.old;
    if (const std::optional<std::string> when = validity_warning(cert)) {
        warn("replace " + quoted(id) + ": the new certificate " + *when);
    }
    Record renewed;
    for (std::size_t k = 0; k < kPropertyCount; ++k) {
        renewed.values[k] = v[k];
    }
    const std::optional<std::string> before = record_facts(old, plan.old_cert.get()).engine;
    const std::optional<std::string> after = record_facts(renewed, cert).engine;
    if (before != after) {
        warn("replace " + quoted(id) + ": the key engine changes from " + engine_words(before) +
             " to " + engine_words(after));
    }
    if (plan.old_cert &&
        ASN1_TIME_compare(X509_get0_notAfter(cert), X509_get0_notAfter(plan.old_cert.get())) < 0) {
        warn("replace " + quoted(id) + ": the new certificate expires earlier (not after " +
             v[prop::not_after] + ") than the one it replaces (not after " +
             old.value(prop::not_after) + ")");
    }
}

int replace(const ReplaceOptions &options) {
    const std::string &id = options.id;
    // The input is read before the store is locked, as install reads it.
    Result<Candidate> candidate = read_candidate(options.file, false, options.first);
    if (!candidate.ok()) {
        return report(about("replace", id, candidate.failure()));
    }
    Result<StoreLock> lock = lock_store(LockMode::kExclusive, Recovery::kSettle);
    if (!lock.ok()) {
        return report(about("replace", id, lock.failure()));
    }
    // A user who may not change the store hears so before anything of the
    // certificate is weighed.
    if (Status permitted = may_change(lock.value()); !permitted.ok() && reading_without_lock()) {
        return report(about("replace", id, permitted.failure()));
    }
    load_once_for(LoadFor::kStore);
    // What the rules of a replace look at in the other records: what tells
    // the same certificate (install's rule), and the CAs' certificates.
    KeySet keys = identity_keys();
    keys.set(prop::pem);
    keys.set(prop::type);
    const Result<Store> store = read_store(keys);
    if (!store.ok()) {
        return report(about("replace", id, store.failure()));
    }
    PropertyValues &v = candidate.value().values;
    const Result<ReplacePlan> plan =
        plan_replace(store.value(), options, candidate.value().cert.get(), &v);
    if (!plan.ok()) {
        return report(about("replace", id, plan.failure()));
    }
    if (plan.value().unchanged) {
        printf("%s already holds this certificate\n", quoted(id).c_str());
        return 0;
    }
    Transaction transaction(lock.value());
    if (Status applied = carry_out(&transaction, plan.value().plan); !applied.ok()) {
        transaction.abort();
        return report(about("replace", id, applied.failure()));
    }
    change_complete("replace " + quoted(id));
    warn_of_changes(id, plan.value(), candidate.value().cert.get(), v);
    if (plan.value().crl_kept) {
        warn("replace " + quoted(id) + ": " + *plan.value().crl_kept);
    }
    printf("replaced %s (%s, CN=%s) in %s\n", quoted(id).c_str(), v[prop::type].c_str(),
           printable(v[prop::s_CN]).c_str(), printable(plan.value().path).c_str());
    if (plan.value().crl_contents) {
        printf("removed the CRL of %s from %s\n", quoted(id).c_str(),
               printable(certstore::store().crl_file).c_str());
    }
    return 0;
}

int run_replace(const CommandLine &line) {
    ReplaceOptions options;
    options.id = line.arguments[0];
    options.file = line.arguments[1];
    if (line.has("--ca") && line.has("--cert")) {
        return usage_error(kReplaceCommand, "--ca and --cert exclude each other");
    }
    options.type = line.has("--ca")     ? cert_util_type_ca()
                   : line.has("--cert") ? cert_util_type_cert()
                                        : nullptr;
    options.first = line.has("--first");
    options.allow_subject_change = line.has("--allow-subject-change");
    return replace(options);
}

}  // namespace

const Command kReplaceCommand = {
    "replace",
    run_replace,
    "replace ID FILE [--ca|--cert] [--first] [--allow-subject-change]",
    "put a renewed certificate under ID",
    "Reads the certificate of FILE as install does and puts it under the\n"
    "installed ID: the certificate file keeps its name and takes the new\n"
    "contents by a rename (a reader finds the old certificate or the new\n"
    "one, never none), then the 25 properties are re-derived; the registry\n"
    "entry stays.  All or nothing: an interrupted replace is finished by\n"
    "the next command once the file is renamed, else nothing has changed.\n"
    "The type stays unless --ca or --cert says otherwise.  An ID that is\n"
    "not installed fails with status 4; a certificate installed under\n"
    "another id is refused with status 8; the certificate that ID holds\n"
    "already changes nothing (status 0).  Refused with status 1, nothing\n"
    "changed: a certificate with another subject or other subjectAltNames\n"
    "than the current one (unless --allow-subject-change); as type \"ca\", a\n"
    "certificate that OpenSSL does not take as an issuer (as install --ca\n"
    "refuses it: --cert makes the ID a \"cert\"); an ID whose file is not\n"
    "its own (outside the store folder, another id's, a file of the store\n"
    "itself).  Warns on stderr when the new certificate has expired or is\n"
    "not valid yet, when the key engine changes and when the new certificate\n"
    "expires earlier.  A CA replaced by a certificate of another subject or\n"
    "key, or made a \"cert\", takes the CRL of its old key along in the same\n"
    "transaction, as remove does.\n"
    "--ca     the new certificate is a CA certificate (type \"ca\")\n"
    "--cert   the new certificate is not a CA certificate (type \"cert\"):\n"
    "         a \"ca\" becomes a \"cert\"\n"
    "--first  FILE may hold several PEM certificates: take the first\n"
    "--allow-subject-change  the new certificate may have another subject\n"
    "         and other subjectAltNames than the current one\n",
    {{"--ca", false}, {"--cert", false}, {"--first", false}, {"--allow-subject-change", false}},
    2,
    true};

}  // namespace certstore
