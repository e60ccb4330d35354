// SPDX-License-Identifier: MIT
// certstore crl show: the CRLs of "/etc/certs/mgmt/crl/crl.pem".
#include "c_objects.h"
#include "commands/command.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/ca_folder.h"
#include "store/records.h"
#include "store/store_lock.h"
#include "store/transaction.h"

#include "cert_util.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace certstore {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, FnDeleter<BN_free>>;

// OPENSSL_free is a macro and has no address, so FnDeleter, which takes a function as its template
// argument, needs this real function to call it.
void openssl_free(char *p) { OPENSSL_free(p); }
using OpenSslText = std::unique_ptr<char, FnDeleter<openssl_free>>;

// What crl show tells of one CRL.
struct CrlFacts {
    // Held as name_text() gives it; print_crls() applies printable() to it for the table only.
    std::string issuer;
    // The store CAs of the key that signed it (crl_issuers()); the first
    // is its issuer id.
    std::vector<std::string> issuer_ids;
    std::string last_update;
    std::optional<std::string> next_update;
    std::optional<std::string> number;  // decimal
    // Stays 0 for a CRL that carries no list of revoked certificates at all.
    std::size_t revoked = 0;
};

// Each step passes a null on to the next, so a CRL without the extension, or with one that OpenSSL
// cannot decode, ends as nullopt rather than as an error. The number goes through a BIGNUM because
// a CRL number may be up to 20 octets long, more than any built-in integer holds; the content
// bytes 01 00, for example, come out as "256".
std::optional<std::string> crl_number(X509_CRL *crl) {
    const AsnIntegerPtr number(
        static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    const BignumPtr big(number ? ASN1_INTEGER_to_BN(number.get(), nullptr) : nullptr);
    const OpenSslText text(big ? BN_bn2dec(big.get()) : nullptr);
    // A failed decode leaves entries in the thread's OpenSSL error queue; they are dropped here so
    // that a later failure is not reported with them. Entries queued before this call go too.
    ERR_clear_error();
    return text ? std::optional<std::string>(text.get()) : std::nullopt;
}

// Copies what it needs into strings and a count, so the result stays valid after crl is freed.
// crl_show() relies on this: its CRLs live only as long as one run of its reading lambda, the
// facts until they are printed.
CrlFacts facts_of(X509_CRL *crl, const std::vector<StoreCa> &cas) {
    CrlFacts facts;
    facts.issuer = name_text(X509_CRL_get_issuer(crl));
    facts.issuer_ids = crl_issuers(crl, cas);
    facts.last_update = format_time(X509_CRL_get0_lastUpdate(crl));
    // The next update is optional in a CRL. OpenSSL then returns null, and the field stays unset,
    // which the table shows as "-".
    if (const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl)) {
        facts.next_update = format_time(next);
    }
    facts.number = crl_number(crl);
    const STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
    // The list is null when the CRL has none, and sk_X509_REVOKED_num() answers -1 for null, which
    // the cast would turn into a huge count.
    facts.revoked = revoked != nullptr ? static_cast<std::size_t>(sk_X509_REVOKED_num(revoked)) : 0;
    return facts;
}

// Emptiness is told differently in the two forms: the JSON is an array in every case, empty
// without CRLs, so that a program can parse it unconditionally, while the text form prints a
// sentence instead of a table with only a header.
void print_crls(const std::vector<CrlFacts> &crls, bool json) {
    if (json) {
        JsonBuilderPtr builder(json_builder_new());
        JsonBuilder *b = builder.get();
        json_builder_begin_array(b);
        for (const CrlFacts &f : crls) {
            json_builder_begin_object(b);
            add_string(b, "issuer_dn", f.issuer);
            add_string(b, "issuer", f.issuer);  // deprecated: the same as issuer_dn
            // front() is undefined on an empty vector, so a CRL that no CA of the store signed
            // passes nullopt here; its issuer_ids below is then an empty array.
            add_string(b, "issuer_id",
                       f.issuer_ids.empty() ? std::nullopt
                                            : std::optional<std::string>(f.issuer_ids.front()));
            json_builder_set_member_name(b, "issuer_ids");
            json_builder_begin_array(b);
            for (const std::string &id : f.issuer_ids) {
                // The string of json_safe() is a temporary that ends with this statement;
                // json-glib takes its own copy of the text.
                json_builder_add_string_value(b, json_safe(id).c_str());
            }
            json_builder_end_array(b);
            add_string(b, "last_update", f.last_update);
            add_string(b, "next_update", f.next_update);
            add_string(b, "crl_number", f.number);
            json_builder_set_member_name(b, "revoked");
            json_builder_add_int_value(b, static_cast<gint64>(f.revoked));
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
        print_json(b);
        return;
    }
    if (crls.empty()) {
        printf("no CRLs installed\n");
        return;
    }
    // The header is the first row. Rows added below must list their cells in this same order, as
    // nothing else ties a value to its column.
    std::vector<std::vector<std::string>> rows = {
        {"ISSUER ID", "LAST UPDATE", "NEXT UPDATE", "CRL NUMBER", "REVOKED", "ISSUER"}};
    for (const CrlFacts &f : crls) {
        std::vector<std::string> ids;
        // Each id is made printable before the ids are joined; the ids a and b become the single
        // cell "a, b".
        for (const std::string &id : f.issuer_ids) {
            ids.push_back(printable(id));
        }
        rows.push_back({ids.empty() ? "(no CA of the store)" : join(ids, ", "), f.last_update,
                        f.next_update.value_or("-"), f.number.value_or("-"),
                        std::to_string(f.revoked), printable(f.issuer)});
    }
    print_table(rows);
}

int crl_show(bool json) {
    // Held until this function returns, so also while the result is printed.
    const Result<StoreLock> lock = lock_store(LockMode::kShared, Recovery::kSettle);
    if (!lock.ok()) {
        return report(lock);
    }
    // The records and the CRL file from one view of the store.
    std::vector<CrlFacts> facts;
    // The lambda only gathers and prints nothing: output starts after read_consistently() has
    // succeeded, so a failed or repeated read leaves no partial listing on stdout.
    const Status gathered = read_consistently([&]() -> Status {
        const Result<std::vector<Record>> records = read_all_records();
        if (!records.ok()) {
            return records.failure();
        }
        between_reads();
        const Result<std::vector<CrlPtr>> crls = read_crl_file();
        if (!crls.ok()) {
            return crls.failure();
        }
        const StoreCas cas = store_cas(records.value());
        // Makes the lambda repeatable: without it, a second run over a file of two CRLs would
        // leave four entries.
        facts.clear();
        for (const CrlPtr &crl : crls.value()) {
            facts.push_back(facts_of(crl.get(), cas.cas));
        }
        return success();
    });
    if (!gathered.ok()) {
        return report(gathered.failure());
    }
    print_crls(facts, json);
    return 0;
}

// Needs at least one argument, as the first is read unchecked. The valid forms are dispatched
// first; what falls through is sorted into the error that fits it.
int run_crl(const CommandLine &line) {
    const std::string &what = line.arguments[0];
    const bool one = line.arguments.size() == 1;
    if (what == "show" && one) {
        return crl_show(line.has("--json"));
    }
    if ((what == "install" || what == "remove") && !one && !line.has("--json")) {
        return what == "install" ? crl_install(line.arguments[1]) : crl_remove(line.arguments[1]);
    }
    // Name what is wrong: the word too many of crl show, as for every
    // command, or an option that only crl show takes.
    if (what == "show") {
        return usage_error(kCrlCommand, unexpected_argument(line.arguments[1], "crl show"));
    }
    // With its operand present, an install or remove gets this far only because --json was given.
    if ((what == "install" || what == "remove") && !one) {
        return usage_error(kCrlCommand, "option '--json' is for crl show only");
    }
    // Left over are an unknown word and an install or remove without its operand, such as "crl
    // install".
    return usage_error(kCrlCommand, std::string("usage: certstore ") + kCrlCommand.usage);
}

}  // namespace

const Command kCrlCommand = {
    "crl",
    run_crl,
    "crl show [--json] | crl install FILE | crl remove ISSUER-ID",
    "the CRLs of the CRL file",
    "Shows each CRL of /etc/certs/mgmt/crl/crl.pem: the ids of the store's CAs\n"
    "of the key that signed it, separated by commas (\"(no CA of the store)\"\n"
    "where none did), its last and next update (ISO 8601 in UTC, \"-\" without\n"
    "a next update), its CRL number (decimal, \"-\" without one), the number\n"
    "of serials it revokes and its issuer's name.  \"no CRLs installed\"\n"
    "without any.\n"
    "--json  an array of objects with issuer_dn, issuer_id (the first of\n"
    "        issuer_ids, null where no CA of the store signed it), issuer_ids\n"
    "        (an array), last_update, next_update and crl_number (null where\n"
    "        absent) and revoked (a number); deprecated: issuer (the same as\n"
    "        issuer_dn)\n"
    "crl install FILE: adds the CRL of FILE (PEM or DER, at most 1 MiB) to\n"
    "the CRL file, in one transaction, once a CA of the store of its issuer's\n"
    "name and authority key identifier verifies its signature; it replaces\n"
    "the CRL of that CA's key (subject and public key) only when it is newer\n"
    "(a greater CRL number, else a later last update).  crl remove\n"
    "ISSUER-ID: removes the CRL of the key of the store's CA ISSUER-ID, and\n"
    "with the last CRL the file (remove of a CA, and replace of a CA with\n"
    "another key, take it along too).  Both keep the CRL file's SHA-256 in\n"
    "/etc/certs/mgmt/crl/crl.pem.sha256 and its names in the CA folder (see\n"
    "rehash).\n",
    {{"--json", false}},
    2,
    false,
    false,
    1};

}  // namespace certstore
