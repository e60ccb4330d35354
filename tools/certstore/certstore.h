// SPDX-License-Identifier: MIT
// certstore: shared declarations of the tool's modules.
#ifndef CERTSTORE_CERTSTORE_H
#define CERTSTORE_CERTSTORE_H

#include <glib.h>
#include <json-glib/json-glib.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace certstore {

// ---- Ownership of C objects ----------------------------------------------

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
struct X509Deleter {
    void operator()(X509 *p) const { X509_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// ---- The property record -------------------------------------------------

constexpr std::size_t kPropertyCount = 25;
// The 25 keys of a record, in the library's order ("type" first, "pem" last).
extern const std::array<const char *, kPropertyCount> kPropertyKeys;

enum Property : std::size_t {
    kType = 0, kSerialNo, kVersion, kSignAlgorithm, kKey, kKeyLen,
    kKeyAlgorithm, kSubjectC, kSubjectST, kSubjectL, kSubjectO, kSubjectOU,
    kSubjectCN, kIssuerC, kIssuerST, kIssuerL, kIssuerO, kIssuerOU,
    kIssuerCN, kNotBefore, kNotAfter, kSignature, kKeyUsage, kExtKeyUsage,
    kPem,
};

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

// The seven values that make two records the same certificate.
bool same_identity(const Record &record, const PropertyValues &values);

// ---- Certificates (OpenSSL) -------------------------------------------------

// The first PEM certificate in text, or nothing (*error says why).
X509Ptr parse_pem_certificate(const std::string &text, std::string *error);
// The 25 property values of a certificate; type is "cert" or "ca".
PropertyValues derive_properties(X509 *cert, const char *type);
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

// ---- The library -------------------------------------------------------------

// Why a library call (or one of the tool's own steps) failed: the code is the
// library's recorded code, or 1.
struct Failure {
    int code;
    std::string message;
};

// Routes the library's log lines into the tool, which shows them only when a
// call fails without recording a message (service lock, subject check).
void capture_library_log();
// Clears the error state and the captured log before the next call.
void begin_call();
// The failure of the call since begin_call(): the recorded message, else the
// captured log lines, else fallback.
Failure call_failure(const std::string &fallback);

using RegistryEntries = std::vector<std::pair<std::string, std::string>>;
// Lists the registry (ids and file names, in file order).
std::optional<Failure> read_registry(RegistryEntries *entries);
// Reads the record of id, or all records when id is NULL; on failure out
// holds what was read before it.
std::optional<Failure> read_records(const char *id, std::vector<Record> *out);
// Reads all records.  One that cannot be read whole is kept with what could be
// read and its problem, so that it hides no other record; fails only when the
// properties file cannot be read at all.
std::optional<Failure> read_all_records(std::vector<Record> *out);
// Whether id has a record, however damaged (no value is read); false with the
// failure otherwise.
bool has_record(const std::string &id, Failure *failure);
// The registered file of id; nothing with the failure (code 4 for an id that
// has no entry).
std::optional<std::string> registered_file(const std::string &id,
                                           Failure *failure);
// "e4sss", "" or nothing (with the failure).
std::optional<std::string> key_engine(const std::string &id, Failure *failure);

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
};
// The certificate in the file at path.  A failure's message names path;
// *open_errno (if given) is then the errno of a failed open, else 0.
std::optional<Failure> read_certificate_file(const std::string &path,
                                             const CertificateFileOptions &options,
                                             X509Ptr *cert, int *open_errno = nullptr);

// ---- Files of the store folder ----------------------------------------------

// The store folder's file name for a certificate id: a single path component
// that never starts with '.', so it cannot leave the folder, whatever the id.
std::string store_file_name(const std::string &id);
// The path of a registered file name: bare names lie in the store folder.
std::string registered_path(const std::string &file_name);
// Whether a registered file name lies directly in the store folder.
bool inside_store_folder(const std::string &file_name);

// A certificate file being installed: written under a temporary name first,
// then published under its final name without replacing anything.  Until
// commit() the destructor removes whatever it wrote.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile();

    // Writes contents, owned and moded like the registry file.
    std::optional<Failure> write(const std::string &contents);
    // Links the written file to final_path; fails if that name is taken.
    std::optional<Failure> publish(const std::string &final_path);
    // Keeps the published file and drops the temporary name.
    void commit();

private:
    std::string temp_path_;
    std::string final_path_;
    bool committed_ = false;
};

// ---- Output ---------------------------------------------------------------------

// Text safe for a terminal: control characters and bytes that are not UTF-8
// are written as \xNN, a backslash as "\\".
std::string printable(const std::string &text);
// Text valid as a JSON string (invalid UTF-8 replaced by U+FFFD).
std::string json_safe(const std::string &text);
// Prints rows as columns separated by two spaces; the first row is the header.
void print_table(const std::vector<std::vector<std::string>> &rows);

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using JsonBuilderPtr = std::unique_ptr<JsonBuilder, GObjectDeleter>;
// Writes the builder's root to stdout, indented, with a final line feed.
void print_json(JsonBuilder *builder);

// ---- Commands -------------------------------------------------------------------

int cmd_init();
int cmd_list(bool json);
int cmd_show(const std::string &id, bool pem, bool json);
int cmd_install(const std::string &id, const std::string &file, bool ca);
int cmd_remove(const std::string &id);
int cmd_engine(const std::string &id);
int cmd_check(long days);

// Prints "certstore: message" on stderr and returns the failure's code.
int report(const Failure &failure);

}  // namespace certstore

#endif  // CERTSTORE_CERTSTORE_H
