// SPDX-License-Identifier: MIT
// The CA folder as the index of the store's CAs (see ca_index.h).
#include "store/ca_index.h"

#include "rules/certificate.h"
#include "store/ca_folder.h"
#include "store/store_context.h"
#include "store/store_file.h"

#include "cert_util.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

namespace certstore {
namespace {

// Finds the CAs whose subject has a given hash by walking the links <hash>.0, <hash>.1 and on, and
// from there the issuers of a certificate. The constructor turns the registry into a map from file
// name to id; cas_of_hash() takes a link only if its text names a file in that map, and reads the
// file by its registered path. issuers_of() calls it once for each hash it meets. Nothing is
// cached, so the folder is read again on each call.
constexpr std::size_t kMaxTarget = 4096;
// As many names of one hash as the CA folder's code may make.
constexpr unsigned long kMaxNumber = 999999;

}  // namespace

CaIndex::CaIndex(const RegistryEntries &registry) {
    for (const auto &[id, file] : registry) {
        // The CA folder links only bare names of the store folder.
        if (inside_store_folder(file) && file.find('/') == std::string::npos) {
            // Where two ids name one file, the first keeps it: emplace() does not overwrite.
            ca_files_.emplace(file, id);
        }
    }
}

bool ca_owner_trusted(uid_t uid) {
    if (uid == 0 || uid == geteuid()) {
        return true;
    }
    struct stat st {};
    // A registry that cannot be examined vouches for no further owner.
    return stat(store().registry.c_str(), &st) == 0 && st.st_uid == uid;
}

std::vector<StoreCa> CaIndex::cas_of_hash(const std::string &hash) const {
    std::vector<StoreCa> found;
    if (ca_files_.empty()) {
        return found;
    }
    const std::string folder = ca_folder();
    const std::string prefix = ca_link_prefix();
    for (unsigned long n = 0; n <= kMaxNumber; ++n) {
        const std::string name = folder + "/" + hash + "." + std::to_string(n);
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0) {
            break;  // the first missing number ends the names, as for OpenSSL
        }
        if (!S_ISLNK(st.st_mode) || !ca_owner_trusted(st.st_uid)) {
            // A name passed over does not end the walk: with .0 a foreign file and .1 the tool's
            // link, .1 is still found.
            continue;
        }
        char text[kMaxTarget];
        const ssize_t length = readlink(name.c_str(), text, sizeof text);
        // A text that fills the buffer may have been cut short, so a length of 4096 is refused
        // too.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
            continue;
        }
        const std::string target(text, static_cast<std::size_t>(length));
        if (target.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const auto ca = ca_files_.find(target.substr(prefix.size()));
        if (ca == ca_files_.end() ||
            std::any_of(found.begin(), found.end(),
                        [&](const StoreCa &known) { return known.id == ca->second; })) {
            continue;
        }
        // The registered file itself, never through a link planted there.
        struct stat file {};
        Result<X509Ptr> cert =
            read_certificate_file(registered_path(ca->first), {}, nullptr, &file, O_NOFOLLOW);
        if (!cert.ok() || !ca_owner_trusted(file.st_uid) || (file.st_mode & 022) != 0) {
            continue;
        }
        found.push_back({ca->second, std::move(cert.value())});
    }
    std::sort(found.begin(), found.end(),
              [](const StoreCa &a, const StoreCa &b) { return a.id < b.id; });
    return found;
}

std::vector<StoreCa> CaIndex::issuers_of(X509 *cert, const std::vector<CrlPtr> &crls) const {
    std::deque<std::string> hashes = {name_hash(X509_get_issuer_name(cert))};
    for (const CrlPtr &crl : crls) {
        hashes.push_back(name_hash(X509_CRL_get_issuer(crl.get())));
    }
    std::set<std::string> looked_up;
    std::vector<StoreCa> cas;
    // Breadth first: a leaf issued by B, itself issued by root R, starts with the hash of B;
    // finding B adds the hash of R, and R, being self-issued, adds none. looked_up ends the walk
    // where two CAs have issued each other.
    while (!hashes.empty()) {
        const std::string hash = hashes.front();
        hashes.pop_front();
        if (!looked_up.insert(hash).second) {
            continue;
        }
        for (StoreCa &ca : cas_of_hash(hash)) {
            if (std::any_of(cas.begin(), cas.end(),
                            [&](const StoreCa &known) { return known.id == ca.id; })) {
                continue;
            }
            X509 *found = ca.cert.get();
            if (X509_NAME_cmp(X509_get_subject_name(found), X509_get_issuer_name(found)) != 0) {
                hashes.push_back(name_hash(X509_get_issuer_name(found)));
            }
            cas.push_back(std::move(ca));
        }
    }
    // A file that did not parse may have left errors in OpenSSL's queue, where a later caller
    // could take them for its own.
    ERR_clear_error();
    std::sort(cas.begin(), cas.end(),
              [](const StoreCa &a, const StoreCa &b) { return a.id < b.id; });
    return cas;
}

}  // namespace certstore
