// SPDX-License-Identifier: MIT
// The CRL file, "/etc/certs/mgmt/crl/crl.pem": reading it.
#include "certstore.h"

#include "cert_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace certstore {
namespace {


// One CRL file holds one CRL per issuing CA: a few MiB at the most.
constexpr std::size_t kMaxCrlFile = 16 * 1024 * 1024;

}  // namespace

// A missing file is no error: it gives an empty list, as a file without any CRL does. Otherwise
// the result is all or nothing, so one damaged CRL fails the read even when the CRLs before it
// parsed.
Result<std::vector<CrlPtr>> read_crl_file() {
    const std::string path = cert_util_get_global_crl_path();
    std::string data;
    struct stat st {};
    int open_errno = 0;
    if (Status read = read_regular_file(path, kMaxCrlFile, &data, &st, &open_errno);
        !read.ok()) {
        if (open_errno == ENOENT) {
            return std::vector<CrlPtr>{};
        }
        return read.failure();
    }
    // Only root or the effective user may own the file, and neither group nor others may write to
    // it: mode 0644 & 022 is 0 and passes, 0664 & 022 is 020 and is refused.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
        return Failure{1, quoted_path(path) +
                              " may have been written by another user (owner " +
                              std::to_string(st.st_uid) + ", mode " +
                              std::to_string(st.st_mode & 07777) + "): not trusted"};
    }
    // Errors left in OpenSSL's queue by earlier calls would be mistaken below for the reason why
    // the loop ended.
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::vector<CrlPtr> crls;
    while (bio) {
        CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
        if (!crl) {
            break;
        }
        crls.push_back(std::move(crl));
    }
    // The loop ends in an error even on a good file: "no start line" means that no further PEM
    // block follows. Any other reason is damage; with two good CRLs before it, the message says
    // "after CRL 2".
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!bio || ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        return Failure{1, quoted_path(path) + " holds a damaged CRL after CRL " +
                              std::to_string(crls.size()) + " (" + reason + ")"};
    }
    return crls;
}

}  // namespace certstore
