// SPDX-License-Identifier: MIT
// The store of this run: the device's, or the same layout below --root.
#include "store/store_context.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"

#include "file_trust.h"
#include "path_walk.h"
#include "unique_fd.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace certstore {
namespace {

// Made on first use, so that no initialiser of another file sees it empty.
StoreContext &current_store() {
    static StoreContext context = device_store();
    return context;
}

// The paths of the layout, each below cert_root (which ends in "/").
void derive(const std::string &cert_root, StoreContext *c) {
    c->cert_root = cert_root;
    c->mgmt = cert_root + "mgmt";
    c->store_path = c->mgmt + "/store/";
    c->registry = c->store_path + "certificates.conf";
    c->install_ca_certificates = c->store_path + "install_ca_certificates";
    c->conf_folder = c->mgmt + "/conf";
    c->properties = c->conf_folder + "/properties.conf";
    c->ca_path = c->mgmt + "/ca/";
    c->crl_folder = c->mgmt + "/crl/";
    c->crl_file = c->crl_folder + "crl.pem";
    c->crl_record = c->crl_file + ".sha256";
    c->journal = c->mgmt + "/certstore.journal";
    c->lock = c->mgmt + "/certstore.lock";
}

// Why a walk below the root was refused.
std::string refusal_text(const certutil::WalkRefusal &refusal) {
    const uid_t user = geteuid();
    return "the symbolic link " + quoted_path(refusal.path) + " is owned by uid " +
           std::to_string(refusal.owner) + ", not by root" +
           (user != 0 ? " or uid " + std::to_string(user) : "");
}

// Resolves inside (a path below top_path, which top holds open) below it;
// *path names it in messages.
bool resolve(int top, const std::string &top_path, const std::string &inside,
             const std::string &path, std::string *resolved, Failure *failure) {
    const certutil::WalkRules rules{geteuid(), false};
    certutil::WalkRefusal refusal;
    switch (certutil::resolve_below(top, top_path, inside, rules, resolved, &refusal)) {
    case certutil::Walk::kOk:
        return true;
    case certutil::Walk::kRefused:
        *failure =
            fail("refusing " + quoted_path(path) + " below the root: " + refusal_text(refusal));
        return false;
    case certutil::Walk::kFailed:
        break;
    }
    *failure = system_failure("cannot resolve " + printable(path) + " below the root", errno);
    return false;
}

}  // namespace

StoreContext device_store() {
    StoreContext c;
    c.root = "/";
    derive(cert_util_get_cert_root_path(), &c);
    // The device's names are the library's own.
    c.store_path = cert_util_get_store_path();
    c.registry = cert_util_get_cert_conf_full();
    c.install_ca_certificates = cert_util_get_install_ca_certificates_full();
    c.properties = cert_util_get_properties_conf_full();
    c.ca_path = cert_util_get_ca_path();
    c.crl_folder = cert_util_get_global_crl_full();
    c.crl_file = cert_util_get_global_crl_path();
    c.crl_record = c.crl_file + ".sha256";
    return c;
}

bool make_store_context(const std::string &root, StoreContext *out, Failure *failure) {
    if (root.empty()) {
        *failure = fail("--root needs a folder");
        return false;
    }
    // The root itself is a path of this machine, as the command line names it.
    const certutil::UniqueFd top(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!top || fstat(top.get(), &st) != 0) {
        const int errnum = errno;
        *failure =
            fail(errnum == ENOTDIR ? "the root " + quoted_path(root) + " is not a folder"
                                   : error_text("cannot open the root " + printable(root), errnum));
        return false;
    }
    GChars absolute(g_canonicalize_filename(root.c_str(), nullptr));
    std::string top_path = absolute.get();
    // A root that is "/" by another name (a link to it) is no other root.
    if (top_path == "/" ||
        certutil::naming_of(top.get(), "/", certutil::Lookup::kFollow) == certutil::Naming::kSame) {
        *out = device_store();
        return true;
    }
    StoreContext c;
    c.root = top_path;
    derive(top_path + cert_util_get_cert_root_path(), &c);
    // Every path of the store, resolved below the root; the folders keep
    // their final slash.
    std::string *const paths[] = {
        &c.cert_root,   &c.mgmt,       &c.store_path, &c.registry,   &c.install_ca_certificates,
        &c.conf_folder, &c.properties, &c.ca_path,    &c.crl_folder, &c.crl_file,
        &c.crl_record,  &c.journal,    &c.lock,
    };
    for (std::string *path : paths) {
        const bool folder = path->back() == '/';
        std::string resolved;
        if (!resolve(top.get(), top_path, path->substr(top_path.size()), *path, &resolved,
                     failure)) {
            return false;
        }
        *path = folder ? resolved + "/" : resolved;
    }
    *out = std::move(c);
    return true;
}

bool resolve_in_root(const std::string &path, std::string *resolved, Failure *failure) {
    const StoreContext &context = store();
    if (!context.below_root()) {
        *resolved = path;
        return true;
    }
    const certutil::UniqueFd top(open(context.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        *failure = system_failure("cannot open the root " + printable(context.root), errno);
        return false;
    }
    return resolve(top.get(), context.root, path, context.from_device(path), resolved, failure);
}

namespace {

// The store's folders, most specific first, each with the device's name.
std::vector<std::pair<std::string, std::string>> folder_names(const StoreContext &c) {
    const StoreContext device = device_store();
    return {{c.store_path, device.store_path}, {c.crl_folder, device.crl_folder},
            {c.ca_path, device.ca_path},       {c.conf_folder + "/", device.conf_folder + "/"},
            {c.mgmt + "/", device.mgmt + "/"}, {c.cert_root, device.cert_root}};
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string StoreContext::journal_name(const std::string &path) const {
    if (!below_root()) {
        return path;
    }
    for (const auto &[here, device] : folder_names(*this)) {
        if (starts_with(path, here)) {
            return device + path.substr(here.size());
        }
    }
    return on_device(path);
}

std::string StoreContext::from_journal_name(const std::string &path) const {
    if (!below_root() || starts_with(path, root + "/")) {
        return path;
    }
    for (const auto &[here, device] : folder_names(*this)) {
        if (starts_with(path, device)) {
            return here + path.substr(device.size());
        }
    }
    return from_device(path);
}

std::string certstore_command() {
    return store().below_root() ? "certstore --root " + shell_quote(store().root) : "certstore";
}

const StoreContext &store() { return current_store(); }

void set_store(const StoreContext &context) { current_store() = context; }

}  // namespace certstore
