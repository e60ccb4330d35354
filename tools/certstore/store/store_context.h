// SPDX-License-Identifier: MIT
// The store that one run of certstore works on: its root and every path of
// the store below it.  main() makes it once, before the command runs; the
// command gets it with its command line, and the store's machinery reads it
// through store().  Without --root the paths are the device's fixed ones,
// as the library names them; with --root DIR they are the same layout below
// DIR, every folder on the way resolved to a path without links below DIR
// (see make_store_context()).
#ifndef CERTSTORE_STORE_CONTEXT_H
#define CERTSTORE_STORE_CONTEXT_H

#include "store_core.h"

#include <string>

namespace certstore {

struct Failure;

struct StoreContext {
    // "/", or the DIR of --root (absolute, no final slash).
    std::string root;
    // Folders end in "/" where the library's accessors name them so.
    std::string cert_root;                // ".../etc/certs/"
    std::string mgmt;                     // ".../etc/certs/mgmt"
    std::string store_path;               // ".../mgmt/store/"
    std::string registry;                 // ".../mgmt/store/certificates.conf"
    std::string install_ca_certificates;  // ".../mgmt/store/install_ca_certificates"
    std::string conf_folder;              // ".../mgmt/conf"
    std::string properties;               // ".../mgmt/conf/properties.conf"
    std::string ca_path;                  // ".../mgmt/ca/"
    std::string crl_folder;               // ".../mgmt/crl/"
    std::string crl_file;                 // ".../mgmt/crl/crl.pem"
    std::string crl_record;               // ".../mgmt/crl/crl.pem.sha256"
    std::string journal;                  // ".../mgmt/certstore.journal"
    std::string lock;                     // ".../mgmt/certstore.lock"

    // Whether the store lies below another root than "/".
    bool below_root() const { return root != "/"; }
    // path as the device will name it: below another root, without the
    // root (for what the store's files and links name).
    std::string on_device(const std::string &path) const {
        if (below_root() && path.compare(0, root.size() + 1, root + "/") == 0) {
            return path.substr(root.size());
        }
        return path;
    }
    // The other way: an absolute path of the device, below the root.
    std::string from_device(const std::string &path) const {
        return below_root() ? root + path : path;
    }
    // A path of the store as the journal records it: as the device names
    // it ("/etc/certs/mgmt/store/web.pem"), whatever the root and wherever
    // the store's folders resolve below it, so that a journal written below
    // one root settles below another.
    std::string journal_name(const std::string &path) const;
    // The other way: a path that the journal records, resolved below this
    // root.  A path below this root already (as a journal that named
    // resolved paths recorded it) stays as it is.
    std::string from_journal_name(const std::string &path) const;
    // The registry and the properties file, for the store core.
    certutil::StoreLocation location() const { return {registry.c_str(), properties.c_str()}; }
};

// The device's store: the library's fixed locations.
StoreContext device_store();

// The store below root (as --root names it): "/" gives device_store().  A
// root that does not exist or is no folder is refused.  Each folder of the
// store is resolved below root as if root were "/": an absolute link means
// a path below root, ".." stops at root, and a link that the folder rule
// would refuse (another user's) is refused here too.  A folder that does
// not exist yet is kept below the last one that does, as named.
bool make_store_context(const std::string &root, StoreContext *out, Failure *failure);

// path (absolute, as the device names it) resolved below the root of this
// run as make_store_context() resolves the store's paths; itself without
// another root.
bool resolve_in_root(const std::string &path, std::string *resolved, Failure *failure);

// "certstore", with "--root DIR" (quoted for the shell) below another root:
// the start of a command that a message suggests.
std::string certstore_command();

// The context of this run (device_store() until main() sets another).
const StoreContext &store();
void set_store(const StoreContext &context);

}  // namespace certstore

#endif  // CERTSTORE_STORE_CONTEXT_H
