// SPDX-License-Identifier: MIT
// certstore: shared declarations of the tool's modules.
#ifndef CERTSTORE_CERTSTORE_H
#define CERTSTORE_CERTSTORE_H

#include "cert_util.h"
#include "durable_write.h"
#include "error_text.h"
#include "store_context.h"
#include "file_io.h"
#include "fn_deleter.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace certstore {

// ---- Ownership of C objects ----------------------------------------------

using certutil::error_text;
using certutil::FnDeleter;
using GChars = std::unique_ptr<char, FnDeleter<g_free>>;
using certutil::BioPtr;
using certutil::X509Ptr;
using JsonBuilderPtr = std::unique_ptr<JsonBuilder, FnDeleter<g_object_unref>>;
using CrlPtr = std::unique_ptr<X509_CRL, FnDeleter<X509_CRL_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, FnDeleter<ASN1_TIME_free>>;
using AsnIntegerPtr = std::unique_ptr<ASN1_INTEGER, FnDeleter<ASN1_INTEGER_free>>;

// ---- Results ----------------------------------------------------------------

// Why a step failed: the library's recorded code (1, 4 or 8), or 1 for a
// failure of the tool's own, and the message for stderr; the certificate id
// and the registry's file name that it concerns, where it concerns one (for
// the failure document of --json).
struct Failure {
    int code;
    std::string message;
    std::optional<std::string> id{};
    std::optional<std::string> file{};
};

// The common failures by name, in place of a bare Failure{code, ...}.
// A failure of the tool's own or of a step it took (status 1).
inline Failure fail(std::string message) {
    return Failure{CERT_UTIL_ERROR, std::move(message)};
}
// A system call that failed: "what: the system's text for errnum".
inline Failure system_failure(const std::string &what, int errnum) {
    return Failure{CERT_UTIL_ERROR, error_text(what, errnum)};
}
// An id without a registry entry (status 4).
inline Failure unknown_id(std::string message, const std::string &id) {
    return Failure{CERT_UTIL_UNKNOWN_REFERENCE, std::move(message), id};
}
// A certificate that another id holds already (status 8), naming that id.
inline Failure installed_under(std::string message, const std::string &id) {
    return Failure{CERT_UTIL_ALREADY_INSTALLED, std::move(message), id};
}

// What a fallible step gives back: its value, or why it failed.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit
    Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit
    bool ok() const { return !failure_; }
    const T &value() const { return *value_; }
    T &value() { return *value_; }
    const Failure &failure() const { return *failure_; }

private:
    std::optional<T> value_;
    std::optional<Failure> failure_;
};

// The value of a step that answers nothing but success.
struct Done {};
using Status = Result<Done>;
inline Status success() { return Done{}; }

// Prints "certstore: message" on stderr and returns the failure's code.
// The message is printed as it is: see printable() for how text enters it.
// The first failure reported is kept for finish_failure_json().
int report(const Failure &failure);
// report(), for the failure of a step that failed.
template <typename T>
int report(const Result<T> &result) {
    return report(result.failure());
}
// Prints "certstore: warning: message" on stderr.
void warn(const std::string &message);
// The syslog priorities that lines for the journal carry.
enum class Priority { kErr, kWarning, kNotice, kInfo };
// "<3>" .. "<6>" where stream is the journal's stream of a service (the
// journal then takes the line at that priority), else "".  report() and
// warn() mark their lines so.
const char *journal_prefix(FILE *stream, Priority priority);

// ---- The library -------------------------------------------------------------

// Routes the library's log lines into the tool, which shows them only when a
// call fails without recording a message (service lock, subject check).
void capture_library_log();
// One call into the library: clears the error state and the captured log,
// runs call (0 for success, as the library's int results), and turns a
// failure into the recorded message, else the logged lines, else what (a
// message of the tool's: printable already).  The library's text is made
// printable here.
Status call_library(const std::string &what, const std::function<int()> &call);
// Before a call that takes the library's service lock (the flock on the
// properties file): when another program holds it, says so on stderr, once,
// since the library then waits for it (about 32 s) before it gives up.
void announce_service_lock_wait();
// Whether another program holds the library's service lock just now: a
// read that failed then gave up waiting, and another read would wait as
// long once more.
bool service_lock_busy();

// ---- The property record -------------------------------------------------

// The keys of a record, in the library's order ("type" first, "pem" last),
// as the library's header lists them: prop::type .. prop::pem index the
// values of a record.
namespace prop {
#define CERTSTORE_PROPERTY_INDEX(key) key,
enum Property : std::size_t { CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_INDEX) };
#undef CERTSTORE_PROPERTY_INDEX
}  // namespace prop
using prop::Property;

#define CERTSTORE_PROPERTY_ONE(key) +1
constexpr std::size_t kPropertyCount = 0 CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_ONE);
#undef CERTSTORE_PROPERTY_ONE
static_assert(kPropertyCount == 25, "the help and the messages speak of 25 properties");

#define CERTSTORE_PROPERTY_NAME(key) #key,
inline constexpr std::array<const char *, kPropertyCount> kPropertyKeys = {
    CERT_UTIL_PROPERTY_KEYS(CERTSTORE_PROPERTY_NAME)};
#undef CERTSTORE_PROPERTY_NAME

// The values that make two records the same certificate.
#define CERTSTORE_PROPERTY_INDEX(key) prop::key,
inline constexpr Property kIdentityKeys[] = {
    CERT_UTIL_PROPERTY_IDENTITY_KEYS(CERTSTORE_PROPERTY_INDEX)};
#undef CERTSTORE_PROPERTY_INDEX

using PropertyValues = std::array<std::string, kPropertyCount>;

// One record as read back: a value is missing where the library could not
// read it; the id is missing where its stored name does not decode.
struct Record {
    std::optional<std::string> id;
    std::array<std::optional<std::string>, kPropertyCount> values;
    // Why the record could not be read whole; its later values are missing.
    std::optional<std::string> problem;
    const std::string &value(Property p) const;
};

// Whether record holds the certificate of values: the same kIdentityKeys.
bool same_identity(const Record &record, const PropertyValues &values);

// The keys that a read of records asks the library for; the values of the
// others stay missing, and a damaged value of theirs fails no read.
using KeySet = std::bitset<kPropertyCount>;
inline const KeySet kAllKeys = KeySet().set();
// The keys that tell whether a record is the certificate of given values.
KeySet identity_keys();

using RegistryEntries = std::vector<std::pair<std::string, std::string>>;
// Lists the registry (ids and file names, in file order).
Result<RegistryEntries> read_registry();
// Reads the record of id, or all records when id is NULL; on failure out
// holds what was read before it.
Status read_records(const char *id, std::vector<Record> *out, const KeySet &keys = kAllKeys);
// Reads all records.  One that cannot be read whole is kept with what could be
// read and its problem, so that it hides no other record; fails only when the
// properties file cannot be read at all.
Result<std::vector<Record>> read_all_records(const KeySet &keys = kAllKeys);
// The ids of all records (undecodable ones missing), no value read, so that
// no damaged value fails it.
Result<std::vector<std::optional<std::string>>> record_ids();
// The registered file of id (code 4 for an id that has no entry).
Result<std::string> registered_file(const std::string &id);
// The store core's registry and record changes on the store of this run,
// as the library's cert_util_add_cert_to_cnf, cert_util_remove_cert_from_cnf
// and cert_util_remove_cert_from_properties make them: 0 or 1, for
// call_library().
int add_to_registry(const std::string &id, const std::string &file_name);
int remove_from_registry(const std::string &id);
int remove_from_properties(const std::string &id);
// "e4sss" or "".
Result<std::string> key_engine(const std::string &id);

// The whole registry and every property record.
struct Store {
    RegistryEntries registry;
    std::vector<Record> records;
};
// Each file is read once: the registry, then the properties (the values of
// keys only).
Result<Store> read_store(const KeySet &keys = kAllKeys);
const Record *find_record(const std::vector<Record> &records, const std::string &id);
const std::string *find_file(const RegistryEntries &entries, const std::string &id);
// Another id whose registry entry names the file at path, if any.
std::optional<std::string> other_owner(const RegistryEntries &registry,
                                       const std::string &id, const std::string &path);
// The registry with its ids and registered paths looked up by hash, for
// the changes of many ids: find_file() and other_owner() in constant time.
class RegistryIndex {
public:
    explicit RegistryIndex(RegistryEntries entries = {});
    const RegistryEntries &entries() const { return entries_; }
    const std::string *file_of(const std::string &id) const;
    std::optional<std::string> other_owner(const std::string &id, const std::string &path) const;

private:
    RegistryEntries entries_;
    std::unordered_map<std::string, std::size_t> first_of_id_;
    std::unordered_map<std::string, std::vector<std::size_t>> entries_of_path_;
};
// Many changes in one load and one write of each file, in their order (the
// store core's change_registry and change_properties): an entry added (a
// file name) or removed (none), a record stored (values; the id's own
// record is replaced in its place) or removed (none).  Nothing is written
// where any change fails.
struct EntryEdit {
    std::string id;
    std::optional<std::string> file_name;
};
struct RecordEdit {
    std::string id;
    std::optional<PropertyValues> values;
};
Status edit_registry(const std::vector<EntryEdit> &edits);
Status edit_records(const std::vector<RecordEdit> &edits);

// ---- Certificates (OpenSSL) -------------------------------------------------

// The first PEM certificate in text, or nothing (*error says why).
X509Ptr parse_pem_certificate(const std::string &text, std::string *error);
// The certificate in PEM form as OpenSSL writes it, and its DER bytes ("" when
// OpenSSL fails).
// What was written to a memory BIO.
std::string memory_bio_text(BIO *bio);
std::string pem_text(X509 *cert);
std::string der_bytes(X509 *cert);
// The 25 property values of a certificate; type is "cert" or "ca".
PropertyValues derive_properties(X509 *cert, const char *type);
// A certificate to install and its properties.
struct Candidate {
    X509Ptr cert;
    PropertyValues values;
};
// The certificate in the file at path (read as install reads its input:
// --first takes the first of several) and its properties, of type "ca"
// where ca is set, else "cert"; refused where certificate_fault() says so
// or the library refuses its subject's field lengths.
Result<Candidate> read_candidate(const std::string &path, bool ca, bool first);
// Stores the 25 values as the record of id (a record there is replaced).
Status store_properties(const std::string &id, const PropertyValues &v);
// The textual forms, shared with the health check.
std::string format_time(const ASN1_TIME *time);
// Lower-case hexadecimal SHA-256 of data.
std::string sha256_hex(const std::string &data);
// The SHA-256 fingerprint of the certificate's DER form as
// `openssl x509 -fingerprint -sha256` prints it: "AB:CD:...".
std::string sha256_fingerprint(X509 *cert);
// The subjectAltName entries as `openssl x509 -text` prints each one
// ("DNS:host", "IP Address:192.0.2.1"); an otherName as "othername:" and its
// type.  Empty without the extension (or with one that does not decode).
std::vector<std::string> subject_alt_names(X509 *cert);

// Where a certificate stands in time.  Computed with OpenSSL's time
// arithmetic, so that windows past 2038 work where time_t has 32 bits.
enum class Validity { kValid, kNotYetValid, kExpired, kExpiring, kUnreadable };
// At the current time; kExpiring: not after falls within the next days.
Validity validity(X509 *cert, long days);
// The widest window that `check --expiring DAYS` takes (100 years).
constexpr long kMaxExpiringDays = 36500;

// What list and show tell of a record beyond its stored values, each taken
// from its "type" and "pem".
struct RecordFacts {
    // As cert_util_get_cert_engine answers ("e4sss" or ""), by the same rule
    // (src/engine_marker.h); nothing where the library would fail.
    std::optional<std::string> engine;
    // Of the "pem" property; nothing where it does not parse.
    std::optional<std::string> fingerprint;
    std::vector<std::string> alt_names;
};
RecordFacts record_facts(const Record &record);
// The certificate of the record of id among records (its "pem"), or why
// there is none: an unknown id (code 4), no record, a "pem" that does not
// parse.
Result<X509Ptr> record_certificate(const std::string &id, const std::vector<Record> &records);

// The CAs of the store: the certificates of the records of type "ca", by
// id in byte order; unreadable: the ids of those whose "pem" does not parse.
struct StoreCa {
    std::string id;
    X509Ptr cert;
};
struct StoreCas {
    std::vector<StoreCa> cas;
    std::vector<std::string> unreadable;
};
StoreCas store_cas(const std::vector<Record> &records);
// The subject as RFC 2253 text ("CN=Example CA,O=Example"), UTF-8 kept.
std::string subject_text(X509 *cert);
std::string name_text(const X509_NAME *name);
// ---- The CRL file (crl_file.cpp) ----------------------------------------------

// The record of the CRL file, "/etc/certs/mgmt/crl/crl.pem.sha256": the
// SHA-256 of the file as certstore's CRL commands last wrote it, as
// sha256sum(1) prints it ("<64 hex>  /etc/certs/mgmt/crl/crl.pem").  There
// is none while there is no CRL file.
std::string crl_record_path();
// The record's text for the digest of a CRL file.
std::string crl_record_text(const std::string &digest);
// Writes the record of digest durably, or removes it where there is none.
Status write_crl_record(const std::optional<std::string> &digest);

// The CRLs of the CRL file "/etc/certs/mgmt/crl/crl.pem" (PEM, one per
// issuing key); none where there is neither the file nor a record of it.
// Refused: a file missing while the record names one, one whose SHA-256
// is not the record's, a symbolic link or anything but a regular file,
// a file that another user could have written (not owned by root or the
// caller, or writable by group or others), one that holds no CRL or a
// damaged one, and a record that is not certstore's own.  *recorded (if
// given) tells whether the record names the file: a file of an older
// certstore has none.
Result<std::vector<CrlPtr>> read_crl_file(bool *recorded = nullptr);
// The ids of the store CAs of the key that signed crl, by id: the CA whose
// subject is the CRL's issuer, whose subject key identifier is the CRL's
// authority key identifier where both have one, and whose key verifies
// the CRL's signature, and every CA of the same subject and key.  Empty
// where no CA of the store signed it.
std::vector<std::string> crl_issuers(X509_CRL *crl, const std::vector<StoreCa> &cas);
// Whether a and b have the same subject and public key: whether a CRL of
// one is a CRL of the other.
bool same_crl_key(X509 *a, X509 *b);
// Whether crl (of the same key as old) is newer than old: a greater CRL
// number where both have one, else a later last update.
bool crl_newer(X509_CRL *crl, X509_CRL *old);
// The CRLs of the CRL file (read_crl_file()), refused also where one of
// them is signed by no CA of the store: what verify applies.
Result<std::vector<CrlPtr>> trusted_crls(const std::vector<StoreCa> &cas);
// The CRL file holds one CRL per issuing key: a few MiB at the most.  A
// CRL to install comes from a file of at most kMaxCrlInput bytes.
constexpr std::size_t kMaxCrlFile = 16 * 1024 * 1024;
constexpr std::size_t kMaxCrlInput = 1024 * 1024;
// The one CRL of the file at path, PEM or DER.
Result<CrlPtr> read_crl_input(const std::string &path);
// A CRL in PEM form as OpenSSL writes it ("" when OpenSSL fails): the CRL
// file is these, one after the other.
std::string crl_pem(X509_CRL *crl);
// The CRL file's text of those crls that a CA of cas signs, in their order;
// *dropped (if given) counts the others.
std::string crls_signed_by(const std::vector<CrlPtr> &crls, const std::vector<StoreCa> &cas,
                           std::size_t *dropped = nullptr);
// What a remove of a CA, or a replace that takes a CA's key away, leaves of
// the CRL file: the CRLs that a CA of the store (its records read now)
// signs.  Fails where the file or the records
// cannot be read.
Result<std::string> crl_file_of_store_cas();

// A change of the CRL file to contents (empty: no file) as steps of a
// journal (journal.h): the step of the file (created, replaced, or removed
// with its last CRL), then "record-crl-file".
struct Step;
Status append_crl_change_steps(const std::string &contents, std::vector<Step> *steps);
// Does those steps: the file written whole (or removed), then its record.
Status write_crl_change(const std::string &contents);
// certstore crl install FILE, crl remove ISSUER-ID (cmd_crl_change.cpp).
int crl_install(const std::string &file);
int crl_remove(const std::string &id);

// ---- Rules of a certificate and its record ------------------------------------

// Why install refuses a certificate whose properties are derived (and
// check calls its record damage): a value that holds a NUL byte (no record
// keeps it: it would read back cut short, as another name), or validity
// dates that do not parse.  Printable already; nothing for a fit one.
std::optional<std::string> certificate_fault(X509 *cert, const PropertyValues &derived);
// The keys whose stored values differ from what the record's certificate
// gives (derived from its "pem"); "type" and "pem" are the record's own.
std::vector<std::string> differing_keys(const Record &record, const PropertyValues &derived);
// The refusal of a certificate that an installed record holds already: the
// same serial and issuer, or the same certificate whatever its record
// says (the SHA-256 fingerprint of its "pem"); status 8, naming that id.
std::optional<Failure> installed_already(const std::vector<Record> &records, X509 *cert,
                                         const PropertyValues &derived);
// The records of installed_already() looked up by hash, for the checks of
// many certificates; records are added in the order that it looks at them.
class InstalledIndex {
public:
    void add(const Record &record);
    std::optional<Failure> installed_already(X509 *cert, const PropertyValues &derived) const;

private:
    std::vector<std::optional<std::string>> ids_;
    std::unordered_map<std::string, std::size_t> by_identity_;
    std::unordered_map<std::string, std::size_t> by_der_;
};

// What makes the certificate renewal another one than current, the
// certificate an id holds: another subject (by X509_NAME_cmp()) or another
// set of subjectAltNames (in any order; DNS names without regard to case,
// every other entry byte for byte).  Printable already; nothing where the
// id keeps its meaning.
std::optional<std::string> identity_change(X509 *current, X509 *renewal);
// Why OpenSSL does not take cert as an issuer (X509_check_ca() gives 0),
// printable already; nothing where it does.  A record of type "ca" must
// hold such an issuer.
std::optional<std::string> issuer_fault(X509 *cert);
// What install and replace warn of a certificate: "has expired: not after
// TIME" or "is not valid yet: not before TIME (...)"; nothing for a
// certificate valid now (or whose dates do not compare).
std::optional<std::string> validity_warning(X509 *cert);

// ---- Certificate files ---------------------------------------------------------

// A certificate file given on the command line or found in the store folder
// must be a regular file of at most kMaxCertificateFile bytes holding one
// certificate in PEM or DER form.  Anything else is refused before it is
// read (a FIFO, a device, a directory) or as soon as it is known (too big,
// no certificate, several).
constexpr std::size_t kMaxCertificateFile = 1024 * 1024;
struct CertificateFileOptions {
    // A PEM file may hold several certificates: the first one is taken.
    bool first = false;
    // The option that sets first, named where several are refused.
    const char *first_option = nullptr;
};
// The certificate in the file at path.  A failure's message names path;
// *open_errno (if given) is then the errno of a failed open, else 0.
Result<X509Ptr> read_certificate_file(const std::string &path,
                                      const CertificateFileOptions &options = {},
                                      int *open_errno = nullptr);
// The whole contents of the regular file at path, of at most limit bytes,
// read as read_certificate_file() reads (never blocking on a FIFO or a
// device).  *info (if given) takes what fstat() told of the open file, so
// that the caller can judge its owner and mode; *open_errno as above.
// open_flags are added to open()'s (O_NOFOLLOW: a link is not read).
Status read_regular_file(const std::string &path, std::size_t limit, std::string *data,
                         struct stat *info = nullptr, int *open_errno = nullptr,
                         int open_flags = 0);

// ---- Files of the store ------------------------------------------------------

// The store folder, without a final slash.
std::string store_folder();
// The store folder's file name for a certificate id: a single path component
// that never starts with '.', so it cannot leave the folder, whatever the id.
std::string store_file_name(const std::string &id);
// The path of a registered file name: bare names lie in the store folder.
std::string registered_path(const std::string &file_name);
// Whether a registered file name lies directly in the store folder.
bool inside_store_folder(const std::string &file_name);
// Whether path is a file of the store itself, never a certificate's: the
// registry, the properties file, install_ca_certificates, the journal, the
// store lock, the CRL file's record and the library's writer locks, and
// the temporary names of the library and of the tool.
bool is_store_own_file(const std::string &path);

// Owner, group and mode of a file that the tool creates.
using certutil::FileOwner;
// What a new certificate file takes: owner and mode of the registry, else
// the store folder's owner and 0644.
FileOwner store_file_owner();

// The names of the tool's own temporary files, in the folder of the file
// being written: kTempPrefix, 16 characters of [A-Za-z0-9] and kTempSuffix,
// as ".certstore-tmp-3kQ9xZ0bLm7TcW2a.part" (certutil::unique_name()).
constexpr char kTempPrefix[] = ".certstore-tmp-";
constexpr char kTempSuffix[] = ".part";
// The start of every temporary name of the tool's, of that form and of the
// form of earlier releases (".certstore-" and six characters of
// [A-Za-z0-9]): see leftovers.h.
constexpr char kTempStart[] = ".certstore-";

// kReplace: renamed over the target; kCreate: linked to a new name.
using certutil::Publish;
// The one durable write of the tool: contents go to a temporary file in the
// folder of path, owned and moded as owner says on its descriptor, written
// whole and synced; the file then takes the name path (as how says) and the
// folder is synced.  On failure no temporary file remains and path is as it
// was.  With Publish::kCreate an existing path fails with EEXIST's text.
Status write_file_durably(const std::string &path, const std::string &contents,
                          const FileOwner &owner, Publish how);
// A file that the user names for the tool's output (export --output,
// check --metrics-file): written durably as write_file_durably() writes,
// with mode 0644, owned by the caller, on a descriptor of its folder.  The
// folder is reached without following a link that another user could have
// put on the way (one that root or the caller does not own, or that could
// have been moved or given a second name), and a symbolic link at path is
// refused, never written through, and so is anything there but a regular
// file.  A folder of the store's own ("mgmt" and the four below it) is
// refused: what it holds is certstore's and the library's alone.
Status write_output_file(const std::string &path, const std::string &contents);
// Refuses the store's folders (the certificate root, its "mgmt", the store,
// configuration, CRL and CA folders) when another user could change what
// they hold: a folder on the way that is not root's (or the caller's), or
// that others can write and is not sticky, or a symbolic link that the
// library's rule for links below the root would not follow.  Every command
// asks before it touches the store; the paths of the store can then be
// used as they are, since only root (or the caller) can change them.
Status check_store_folders();
// Removes path and syncs its folder; a missing path is no failure.
Status remove_file_durably(const std::string &path);
// Syncs a folder, so that the names created or removed in it last.
Status sync_folder(const std::string &folder);
// The folder part of a path.
using certutil::folder_of;
// "/etc/certs/mgmt/certstore.journal".
std::string journal_path();

// ---- Output ---------------------------------------------------------------------

// Text safe for a terminal: control characters and bytes that are not UTF-8
// are written as \xNN, a backslash as "\\".
//
// Every message of the tool (a Failure's, a warning, a line of output) is
// made of the tool's own words and of text from outside: ids, file names,
// stored values, the library's messages.  Outside text is escaped once, where
// it enters the message: an id by quoted(), a file name by quoted_path() or
// printable(), a value or another text by printable(); the library's
// messages by call_library().  A message is then printed as it is.
std::string printable(const std::string &text);
// A word for a command line that people paste into a shell: the word as it
// is where it holds only plain characters; else in single quotes (a quote
// as '\'') where every character shows as it is on a terminal; else, for a
// word with a control character or a byte that is not UTF-8, in bash's
// $'...' form with such bytes, quotes and backslashes escaped, so that no
// byte a terminal acts on is written raw.  The one way the tool quotes a
// word for a shell.
std::string shell_quote(const std::string &word);
// An id for a message: quoted and printable ('web').
std::string quoted(const std::string &id);
// A file name for a message: quoted and printable ('/etc/certs/...').
std::string quoted_path(const std::string &path);
// A failure of command on id, with a message that names the id: the
// message as it is if it names the id already, else behind
// "command 'id': "; it concerns id unless it names another already.
Failure about(const char *command, const std::string &id, Failure failure);
// Text valid as a JSON string (invalid UTF-8 replaced by U+FFFD).
std::string json_safe(const std::string &text);
// Prints rows as columns separated by two spaces; the first row is the header.
// Where columns is not 0, the widest columns are cut so that a line fits in
// that many characters, each cut value ending in "…" (U+2026).
void print_table(const std::vector<std::vector<std::string>> &rows, std::size_t columns = 0);
// The width of the terminal that stdout is (TIOCGWINSZ, else COLUMNS, else
// 80); 0 when stdout is no terminal, whose lines are never cut.
std::size_t terminal_columns();
// Writes the builder's root to stdout, indented, with a final line feed.
void print_json(JsonBuilder *builder);
// Whether the command line asks for JSON: "--json" among its words (the
// command's place included), before a "--".
bool wants_json(int argc, char **argv);
// With --json, a failure (status 1, 4 or 8) that printed no document of its
// own prints one: {"error": {"status", "message", "id", "file"}}, of the
// first failure reported.  Returns status.
int finish_failure_json(bool json, int status);
// JSON members: a string (null when missing) and a boolean.
void add_string(JsonBuilder *builder, const char *name,
                const std::optional<std::string> &value);
void add_bool(JsonBuilder *builder, const char *name, bool value);
// The key engine as "key_engine" and "secure_element", and as text.
void add_engine(JsonBuilder *builder, const std::optional<std::string> &engine);
std::string engine_text(const std::optional<std::string> &engine);
// The fingerprint and the subjectAltNames as "sha256_fingerprint" (null
// when unknown) and "subject_alt_names" (an array).
void add_certificate_facts(JsonBuilder *builder, const RecordFacts &facts);
// Records that the change of the command is complete (and durable):
// what names it ("install 'web'", made printable).  A write error on
// stdout after it is then reported as a report lost, not a change failed.
void change_complete(const std::string &what);
// Records that the exit status is the command's answer, not a failure's
// code (check's 0, 2 and 3): a lost output then makes it 1.
void status_is_answer();
// Ends the output: flushes stdout and turns a write error on it (a full
// disk, a closed pipe) into a message and a failure.  Returns status, or 1
// where it was 0 (or an answer) and the output was lost.
int finish_output(int status);
std::string join(const std::vector<std::string> &parts, const char *separator);

// ---- Metrics ---------------------------------------------------------------------

// What check tells a monitor (metrics.cpp).
struct CheckMetrics {
    bool made = false;            // the check could be made
    std::vector<Record> records;  // the records it examined
    std::vector<std::pair<std::string, std::string>> findings;  // severity, kind
};
// The metrics in the Prometheus text exposition format.
std::string metrics_text(const CheckMetrics &metrics);
// Prints them (to_stdout) and writes them to file by write_output_file()
// (unless file is empty), so that a collector never reads half a file.
Status publish_metrics(const CheckMetrics &metrics, bool to_stdout, const std::string &file);

// ---- Commands -------------------------------------------------------------------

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

// The hidden command that the shell's completion runs (complete.cpp):
// "__complete commands", "options COMMAND", "ids", "crl-issuers" print
// those words, each ended by a NUL.  It never waits for a lock.
constexpr char kCompleteCommand[] = "__complete";
int complete(int argc, char **argv, const std::vector<const Command *> &commands);

}  // namespace certstore

#endif  // CERTSTORE_CERTSTORE_H
