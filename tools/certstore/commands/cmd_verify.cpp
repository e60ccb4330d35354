// SPDX-License-Identifier: MIT
// certstore verify: does a certificate verify against the store's CAs (and
// CRLs), as an OpenSSL client that trusts them would decide?
//
// The trust anchors are the CAs of the store (the records of type "ca"),
// found through the CA folder as OpenSSL clients find them (ca_index.h);
// the CRLs are those of the CRL file.
// OpenSSL's own verification (X509_STORE_CTX) decides, with its default
// rules: a chain ends at a self-signed CA of the store.
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/ca_index.h"
#include "store/records.h"
#include "store/store_file.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <stdio.h>

#include <algorithm>
#include <cstdint>

namespace certstore {
namespace {

void free_certificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

using X509StorePtr = std::unique_ptr<X509_STORE, FnDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FnDeleter<X509_STORE_CTX_free>>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), FnDeleter<free_certificates>>;
using TimeZonePtr = std::unique_ptr<GTimeZone, FnDeleter<g_time_zone_unref>>;
using DateTimePtr = std::unique_ptr<GDateTime, FnDeleter<g_date_time_unref>>;

// Status of a certificate that does not verify (0 valid, 1 not checked).
constexpr int kStatusInvalid = 5;

struct VerifyOptions {
    std::optional<std::string> id;
    std::optional<std::string> file;
    std::optional<std::int64_t> at;  // seconds since the epoch; now if unset
    int purpose = 0;                 // X509_PURPOSE_*, 0 for none
    std::optional<std::string> purpose_name;
    bool crl = true;
    bool json = false;
};

// The name of a certificate of a chain: the checked one's as given (its id,
// or its file), else its id in the store, else its subject.  *id takes the
// store id, if any.
std::string chain_name(X509 *cert, int depth, const VerifyOptions &options,
                       const std::vector<StoreCa> &cas, std::optional<std::string> *id) {
    if (depth == 0) {
        *id = options.id;
        return options.id ? *options.id : *options.file;
    }
    for (const StoreCa &ca : cas) {
        if (X509_cmp(ca.cert.get(), cert) == 0) {
            *id = ca.id;
            return ca.id;
        }
    }
    *id = std::nullopt;
    return subject_text(cert);
}

struct Link {
    std::optional<std::string> id;
    std::string name;
    std::string subject;
};

// One error of the verification.
struct Fault {
    int error = 0;
    int depth = 0;
    std::string reason;
    Link failed;  // the certificate at the error's depth
};

struct Verdict {
    bool valid = false;
    bool crl_checked = false;
    std::vector<Link> chain;
    // Every error, the certificate's own first, then its issuers' (by
    // depth), then those of the CRLs.
    std::vector<Fault> faults;
};

bool crl_error(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return true;
    default:
        return false;
    }
}

// An error as OpenSSL met it, before it is named.
struct Met {
    int error;
    int depth;
    X509Ptr cert;
};

// Errors after which the chain is not known: what follows them says no more.
bool chain_error(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return true;
    default:
        return false;
    }
}

// The verification callback: notes each error and goes on, so that every
// error is known, not only the one that OpenSSL meets first; it stops at
// a chain that cannot be built.
int note_error(int ok, X509_STORE_CTX *ctx) {
    if (ok == 1) {
        return 1;
    }
    auto *met = static_cast<std::vector<Met> *>(X509_STORE_CTX_get_app_data(ctx));
    const int error = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    for (const Met &m : *met) {
        if (m.error == error && m.depth == depth) {
            return chain_error(error) ? 0 : 1;
        }
    }
    X509 *current = X509_STORE_CTX_get_current_cert(ctx);
    if (current != nullptr) {
        X509_up_ref(current);
    }
    met->push_back({error, depth, X509Ptr(current)});
    return chain_error(error) ? 0 : 1;
}

// The verification of cert against cas and crls (those of the CRL file
// that verify applies: none with --no-crl).
Result<Verdict> run_verification(X509 *cert, const std::vector<StoreCa> &cas,
                                 const std::vector<CrlPtr> &crls, const VerifyOptions &options) {
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        return fail("cannot verify: out of memory");
    }
    for (const StoreCa &ca : cas) {
        if (X509_STORE_add_cert(store.get(), ca.cert.get()) != 1) {
            ERR_clear_error();
        }
    }
    Verdict verdict;
    for (const CrlPtr &crl : crls) {
        X509_STORE_add_crl(store.get(), crl.get());
    }
    verdict.crl_checked = !crls.empty();
    if (verdict.crl_checked) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        ERR_clear_error();
        return fail("cannot verify: OpenSSL cannot set up the verification");
    }
    std::vector<Met> met;
    X509_STORE_CTX_set_app_data(ctx.get(), &met);
    X509_STORE_CTX_set_verify_cb(ctx.get(), note_error);
    if (options.at) {
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()),
                                   static_cast<time_t>(*options.at));
    }
    if (options.purpose != 0) {
        X509_STORE_CTX_set_purpose(ctx.get(), options.purpose);
    }
    const int verified = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (verified < 0) {
        return fail("cannot verify: OpenSSL failed");
    }
    verdict.valid = verified == 1 && met.empty();
    const ChainPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        X509 *link = sk_X509_value(chain.get(), i);
        Link l;
        l.name = chain_name(link, i, options, cas, &l.id);
        l.subject = subject_text(link);
        verdict.chain.push_back(std::move(l));
    }
    if (!verdict.valid && met.empty()) {
        // Failed without telling the callback: the error that it ended with.
        met.push_back({X509_STORE_CTX_get_error(ctx.get()),
                       X509_STORE_CTX_get_error_depth(ctx.get()), nullptr});
    }
    const auto rank = [](const Met &m) {
        return std::make_pair(crl_error(m.error) ? 2 : m.depth == 0 ? 0 : 1, m.depth);
    };
    std::stable_sort(met.begin(), met.end(),
                     [&](const Met &a, const Met &b) { return rank(a) < rank(b); });
    for (const Met &m : met) {
        Fault fault;
        fault.error = m.error;
        fault.depth = m.depth;
        fault.reason = X509_verify_cert_error_string(m.error);
        X509 *current = m.cert ? m.cert.get() : cert;
        fault.failed.name = chain_name(current, m.depth, options, cas, &fault.failed.id);
        fault.failed.subject = subject_text(current);
        verdict.faults.push_back(std::move(fault));
    }
    return verdict;
}

std::string iso_time(std::int64_t seconds) {
    DateTimePtr time(g_date_time_new_from_unix_utc(seconds));
    GChars text(time ? g_date_time_format(time.get(), "%Y-%m-%dT%H:%M:%SZ") : nullptr);
    return text ? text.get() : "";
}

void add_link(JsonBuilder *b, const Link &link) {
    json_builder_begin_object(b);
    add_string(b, "id", link.id);
    add_string(b, "subject_dn", link.subject);
    add_string(b, "subject", link.subject);  // deprecated: the same as subject_dn
    json_builder_end_object(b);
}

void add_fault(JsonBuilder *b, const Fault &fault) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "code");
    json_builder_add_int_value(b, fault.error);
    add_string(b, "reason", fault.reason);
    json_builder_set_member_name(b, "depth");
    json_builder_add_int_value(b, fault.depth);
    add_string(b, "id", fault.failed.id);
    add_string(b, "subject_dn", fault.failed.subject);
    add_string(b, "subject", fault.failed.subject);  // deprecated: the same as subject_dn
    json_builder_end_object(b);
}

// The FILE of --file as an absolute path (relative to the working folder).
std::string absolute_path(const std::string &file) {
    if (g_path_is_absolute(file.c_str())) {
        return file;
    }
    GChars folder(g_get_current_dir());
    GChars path(g_build_filename(folder.get(), file.c_str(), nullptr));
    return path.get();
}

void print_verdict(const VerifyOptions &options, const std::string &leaf, const Verdict &v) {
    if (!options.json) {
        if (v.valid) {
            std::vector<std::string> names;
            for (const Link &link : v.chain) {
                names.push_back(printable(link.name));
            }
            printf("ok: %s: chain %s\n", printable(leaf).c_str(), join(names, " -> ").c_str());
            return;
        }
        for (std::size_t i = 0; i < v.faults.size(); ++i) {
            const Fault &f = v.faults[i];
            printf("%s: %s: %s (depth %d: %s)\n", i == 0 ? "invalid" : "  also",
                   printable(leaf).c_str(), f.reason.c_str(), f.depth,
                   printable(f.failed.name).c_str());
        }
        return;
    }
    JsonBuilderPtr builder(json_builder_new());
    JsonBuilder *b = builder.get();
    json_builder_begin_object(b);
    add_string(b, "id", options.id);
    add_string(b, "path",
               options.file ? std::optional<std::string>(absolute_path(*options.file))
                            : std::nullopt);
    add_string(b, "file", options.file);  // deprecated: FILE as given
    add_bool(b, "valid", v.valid);
    add_string(b, "at", iso_time(options.at.value_or(g_get_real_time() / G_USEC_PER_SEC)));
    add_string(b, "purpose", options.purpose_name);
    add_bool(b, "crl_checked", v.crl_checked);
    json_builder_set_member_name(b, "chain");
    json_builder_begin_array(b);
    for (const Link &link : v.chain) {
        add_link(b, link);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "error");
    if (v.faults.empty()) {
        json_builder_add_null_value(b);
    } else {
        add_fault(b, v.faults.front());
    }
    json_builder_set_member_name(b, "errors");
    json_builder_begin_array(b);
    for (const Fault &fault : v.faults) {
        add_fault(b, fault);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    print_json(b);
}

// A refusal of the CRL file, which verify cannot do without.
Failure crl_refusal(const Failure &failure) {
    return fail(failure.message + "; --no-crl verifies without the CRLs");
}

// The verdict on cert from one view of the store.  The issuers come from
// the CA folder (ca_index.h).  Where that answers anything but valid, or
// leaves a CRL without its signer, the CA folder may miss a CA: the
// verdict is then taken again against every CA of the store, as their
// records hold them, so that an index that is not up to date never
// changes an answer; only a valid chain, which no further CA can make
// invalid, is taken from the index alone.
Result<Verdict> verdict_on(X509 *cert, const RegistryEntries &registry,
                           const VerifyOptions &options, std::vector<std::string> *unreadable) {
    std::vector<CrlPtr> crls;
    if (options.crl) {
        Result<std::vector<CrlPtr>> read = read_crl_file();
        if (!read.ok()) {
            return crl_refusal(read.failure());
        }
        crls = std::move(read.value());
    }
    const std::vector<StoreCa> indexed = CaIndex(registry).issuers_of(cert, crls);
    if (!crl_without_signer(crls, indexed)) {
        Result<Verdict> verdict = run_verification(cert, indexed, crls, options);
        if (!verdict.ok() || verdict.value().valid) {
            return verdict;
        }
    }
    between_reads();
    const Result<std::vector<Record>> records =
        read_all_records(KeySet().set(prop::type).set(prop::pem));
    if (!records.ok()) {
        return records.failure();
    }
    const StoreCas cas = store_cas(records.value());
    *unreadable = cas.unreadable;
    if (std::optional<Failure> refused = crl_without_signer(crls, cas.cas)) {
        return crl_refusal(*refused);
    }
    return run_verification(cert, cas.cas, crls, options);
}

int verify(const VerifyOptions &options) {
    const std::string leaf = options.id ? *options.id : *options.file;
    const auto failed = [&](const Failure &failure) {
        return report(options.id ? about("verify", *options.id, failure) : failure);
    };
    X509Ptr cert;
    if (options.file) {
        // Read before the store lock is taken, as install reads its file.
        Result<X509Ptr> read = read_certificate_file(*options.file);
        if (!read.ok()) {
            return failed(read.failure());
        }
        cert = std::move(read.value());
    }
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return failed(lock.failure());
    }
    // The registry, the records, the CRLs and so the verdict from one view
    // of the store.
    std::vector<std::string> unreadable;
    Result<Verdict> verdict = fail("");
    const Status gathered = read_consistently([&]() -> Status {
        unreadable.clear();
        const Result<RegistryEntries> registry = read_registry();
        if (!registry.ok()) {
            return registry.failure();
        }
        X509Ptr stored;
        if (options.id) {
            // The certificate of ID is its registered file.
            const std::string *file = find_file(registry.value(), *options.id);
            if (file == nullptr) {
                const Result<std::string> unknown = registered_file(*options.id);
                return unknown.ok() ? Status(unknown_id("Unknown certificate reference " +
                                                            quoted(*options.id),
                                                        *options.id))
                                    : Status(unknown.failure());
            }
            Result<X509Ptr> read = read_certificate_file(registered_path(*file));
            if (!read.ok()) {
                return read.failure();
            }
            stored = std::move(read.value());
        }
        between_reads();
        verdict = verdict_on(options.id ? stored.get() : cert.get(), registry.value(), options,
                             &unreadable);
        return verdict.ok() ? success() : Status(verdict.failure());
    });
    for (const std::string &id : unreadable) {
        warn("the CA " + quoted(id) + " has no readable certificate and is not used");
    }
    if (!gathered.ok()) {
        return failed(gathered.failure());
    }
    status_is_answer();
    print_verdict(options, leaf, verdict.value());
    return verdict.value().valid ? 0 : kStatusInvalid;
}

// ISO 8601: a date and time with or without a zone (UTC when none), or a
// date alone (its midnight, UTC).
bool parse_time(const std::string &text, std::int64_t *seconds) {
    std::string full = text;
    if (full.size() == 10 && full.find_first_not_of("0123456789-") == std::string::npos) {
        full += "T00:00:00Z";
    }
    const TimeZonePtr utc(g_time_zone_new_utc());
    const DateTimePtr time(g_date_time_new_from_iso8601(full.c_str(), utc.get()));
    if (!time) {
        return false;
    }
    *seconds = g_date_time_to_unix(time.get());
    // OpenSSL takes the time as a time_t, 32 bits wide on some devices.
    return static_cast<std::int64_t>(static_cast<time_t>(*seconds)) == *seconds;
}

int run_verify(const CommandLine &line) {
    VerifyOptions options;
    if (line.has("--file") == !line.arguments.empty()) {
        return usage_error(kVerifyCommand, "name either an ID or --file FILE");
    }
    if (line.has("--file")) {
        options.file = line.options.at("--file");
    } else {
        options.id = line.arguments[0];
    }
    if (line.has("--at")) {
        std::int64_t at = 0;
        if (!parse_time(line.options.at("--at"), &at)) {
            return usage_error(kVerifyCommand,
                               "TIME must be ISO 8601, as 2030-01-31T12:00:00Z or 2030-01-31" +
                                   std::string(sizeof(time_t) < 8 ? ", before 2038" : ""));
        }
        options.at = at;
    }
    if (line.has("--purpose")) {
        static const struct {
            const char *name;
            int purpose;
        } kPurposes[] = {{"sslserver", X509_PURPOSE_SSL_SERVER},
                         {"sslclient", X509_PURPOSE_SSL_CLIENT},
                         {"any", X509_PURPOSE_ANY}};
        const std::string &name = line.options.at("--purpose");
        for (const auto &p : kPurposes) {
            if (name == p.name) {
                options.purpose = p.purpose;
                options.purpose_name = name;
            }
        }
        if (options.purpose == 0) {
            return usage_error(kVerifyCommand, "PURPOSE must be sslserver, sslclient or any");
        }
    }
    options.crl = !line.has("--no-crl");
    options.json = line.has("--json");
    return verify(options);
}

}  // namespace

const Command kVerifyCommand = {
    "verify",
    run_verify,
    "verify ID|--file FILE [--at TIME] [--purpose PURPOSE] [--no-crl] [--json]",
    "verify a certificate against the store's CAs",
    "Verifies the certificate ID of the store, or the certificate in FILE (a\n"
    "regular file of at most 1 MiB holding one certificate in PEM or DER\n"
    "form), with OpenSSL against the store's CAs (the records of type ca) and\n"
    "the CRLs of /etc/certs/mgmt/crl/crl.pem, if there are any.  Prints\n"
    "\"ok: ID: chain ID -> CA-ID\" or \"invalid: ID: REASON (depth N: NAME)\",\n"
    "with OpenSSL's reason for the error and the depth and name of the\n"
    "certificate it is about (0 is the certificate itself); each further\n"
    "error follows as \"  also: ID: REASON (depth N: NAME)\".  The\n"
    "certificate's own faults come first, then its issuers', then the CRLs'.\n"
    "The CRL file must be the one that certstore's CRL commands recorded,\n"
    "holding only CRLs of the store's CAs, else nothing is verified (1).\n"
    "--file FILE        verify the certificate in FILE instead of an installed one\n"
    "--at TIME          verify at TIME (ISO 8601: 2030-01-31T12:00:00Z, or a\n"
    "                   date, taken at midnight UTC) instead of now\n"
    "--purpose PURPOSE  also for a purpose: sslserver, sslclient or any\n"
    "--no-crl           leave the CRLs out\n"
    "--json             one object: id, path (FILE, absolute; each null where\n"
    "                   not given), valid, at, purpose (null without\n"
    "                   --purpose), crl_checked, chain (objects with id and\n"
    "                   subject_dn), error (null, or an object with code,\n"
    "                   reason, depth, id and subject_dn: the first of errors)\n"
    "                   and errors (an array of such objects); deprecated:\n"
    "                   file (FILE as given) and subject (the same as\n"
    "                   subject_dn)\n"
    "Exit status: 0 valid; 5 invalid; 4 an unknown ID; 1 it could not be\n"
    "verified (unreadable input or CRL file, lock not taken, wrong command\n"
    "line, output not written).\n",
    {{"--file", true}, {"--at", true}, {"--purpose", true}, {"--no-crl", false}, {"--json", false}},
    1,
    false,
    true};

}  // namespace certstore
