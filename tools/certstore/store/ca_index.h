// SPDX-License-Identifier: MIT
// The CA folder as the index of the store's CAs: verify and crl install
// find an issuer by the hash of its subject, as an OpenSSL client finds it
// with -CApath, instead of reading every CA of the store.
//
// A name "<hash>.<n>" of the CA folder stands for a CA only where it is
// the tool's own link to a CA's registered file: a symbolic link owned by
// root, the caller or the store's owner, whose text is the link that
// rebuild_ca_folder() makes of a file of the store folder (ca_link_prefix()
// and the file's name), a file that the registry names, and that is a
// regular file (reached without
// following a link) of such an owner that neither group nor others may
// write, holding one certificate.  Every other name is passed over.  The
// names of a hash are read from ".0" up to the first number that is
// missing, as OpenSSL reads them.
//
// The index may miss a CA (a name not made yet, a folder removed by hand):
// check reports that, and `certstore rehash` mends it.  The records are not
// read (their types are in the properties file, which is the store's
// biggest): a name of an id that is no longer of type "ca" is, like every
// other difference between the CA folder and the records, what check
// reports and rehash mends; OpenSSL's clients trust it meanwhile all the
// same.  A caller whose
// answer could change with a CA that the index misses reads every CA too.
#ifndef CERTSTORE_CA_INDEX_H
#define CERTSTORE_CA_INDEX_H

#include "c_objects.h"
#include "store/ca_folder.h"
#include "store/records.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace certstore {

// What the names of the CA folder are checked against: the registry and
// the ids of the records of type "ca".
class CaIndex {
public:
    explicit CaIndex(const RegistryEntries &registry);

    // The CAs that the CA folder names under hash (8 hexadecimal digits),
    // by id, each once.
    std::vector<StoreCa> cas_of_hash(const std::string &hash) const;
    // The CAs that can have issued cert (the names of its issuer's hash),
    // and their issuers in turn, up to self-issued ones; with the issuers
    // of crls (so that their signers are at hand), by id.
    std::vector<StoreCa> issuers_of(X509 *cert, const std::vector<CrlPtr> &crls) const;

private:
    // A CA's registered file name (a name of the store folder) and its id.
    std::map<std::string, std::string> ca_files_;
};

// Whether a name of the CA folder, or a CA's file, of this owner may be
// the tool's own: root's, the caller's or the store's owner's (the
// registry's).
bool ca_owner_trusted(uid_t uid);

}  // namespace certstore

#endif  // CERTSTORE_CA_INDEX_H
