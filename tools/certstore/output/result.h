// SPDX-License-Identifier: MIT
// certstore: what a fallible step gives back, the common failures by name,
// and how a failure or a warning reaches stderr.
#ifndef CERTSTORE_OUTPUT_RESULT_H
#define CERTSTORE_OUTPUT_RESULT_H

#include "cert_util.h"
#include "error_text.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace certstore {

using certutil::error_text;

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
inline Failure fail(std::string message) { return Failure{CERT_UTIL_ERROR, std::move(message)}; }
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
    Result(T value) : value_(std::move(value)) {}              // NOLINT: implicit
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
// The first failure that report() printed, if any.
const std::optional<Failure> &first_failure();
// Prints "certstore: warning: message" on stderr.
void warn(const std::string &message);
// The syslog priorities that lines for the journal carry.
enum class Priority { kErr, kWarning, kNotice, kInfo };
// "<3>" .. "<6>" where stream is the journal's stream of a service (the
// journal then takes the line at that priority), else "".  report() and
// warn() mark their lines so.
const char *journal_prefix(FILE *stream, Priority priority);

}  // namespace certstore

#endif  // CERTSTORE_OUTPUT_RESULT_H
