// SPDX-License-Identifier: MIT
// The CA folder (see ca_folder.h): what it should hold, what it holds, and
// the changes from one to the other.
#include "store/ca_folder.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "rules/crl_file.h"
#include "store/leftovers.h"
#include "store/records.h"
#include "store/store_context.h"
#include "store/store_file.h"
#include "store/test_step.h"

#include "ca_index.h"
#include "cert_util.h"
#include "temp_file.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace certstore {
namespace {

constexpr std::size_t kMaxTarget = 4096;
// The highest number that a name of the tool's may carry: far more CAs of
// one subject than a store holds.
constexpr unsigned long kMaxNumber = 999999;

using Dir = std::unique_ptr<DIR, FnDeleter<closedir>>;

// Whether the tool's links are relative ("../store/FILE"): where the CA
// folder is a folder of the parent that holds the store folder too, so that
// ".." leads back there.  A CA folder that is a link (a root link that the
// store's rule follows) gets links by absolute path.
bool relative_links() {
    struct stat st {};
    return folder_of(store_folder()) == folder_of(ca_folder()) &&
           (lstat(ca_folder().c_str(), &st) != 0 || S_ISDIR(st.st_mode));
}

// "<8 lower-case hex>.<n>" (a CA) or "<8 lower-case hex>.r<n>" (CRLs):
// *stem takes all but the number ("<hash>." or "<hash>.r").
bool hashed_name(const std::string &name, std::string *stem, unsigned long *number) {
    if (name.size() < 10 || name.size() > 16 || name[8] != '.') {
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (!g_ascii_isxdigit(name[i]) || g_ascii_isupper(name[i])) {
            return false;
        }
    }
    const std::size_t start = name[9] == 'r' ? 10 : 9;
    const std::string digits = name.substr(start);
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return false;
    }
    *stem = name.substr(0, start);
    *number = std::stoul(digits);
    return true;
}

std::string name_of(const std::string &stem, unsigned long number) {
    return stem + std::to_string(number);
}

// The CRL file as seen from the CA folder.
std::string crl_link() {
    const std::string crl = store().crl_file;
    const std::string folder = folder_of(crl);
    return folder_of(folder) == folder_of(ca_folder()) && relative_links()
               ? "../" + base_name_of(folder) + "/" + base_name_of(crl)
               : store().on_device(crl);
}

// A CA of the store (or the CRL file), as the folder should name it.
struct WantedCa {
    std::string hash;                    // the name's stem: "<hash>." or "<hash>.r"
    std::string target;                  // the link's text
    std::string id;                      // for people
    std::optional<std::string> ca_id{};  // the CA's certificate id (none: the CRL file)
};

// The CAs whose files can be linked: type "ca", registered, their file in
// the store folder holding a certificate.  By hash, then id.
std::vector<WantedCa> wanted_cas(const Store &store) {
    std::vector<WantedCa> wanted;
    const std::string prefix = ca_link_prefix();
    for (const Record &record : store.records) {
        if (!record.id || record.value(prop::type) != cert_util_type_ca()) {
            continue;
        }
        const std::string *file = find_file(store.registry, *record.id);
        if (file == nullptr || !inside_store_folder(*file) ||
            file->find('/') != std::string::npos) {
            continue;
        }
        const Result<X509Ptr> cert = read_certificate_file(registered_path(*file));
        if (cert.ok()) {
            wanted.push_back({subject_hash(cert.value().get()) + ".", prefix + *file,
                              "CA " + quoted(*record.id), *record.id});
        }
    }
    // The CRL file once per issuer hash of its CRLs: OpenSSL's lookup of
    // "<issuer hash>.r<n>" reads every CRL of the file it finds.
    const Result<std::vector<CrlPtr>> crls = read_crl_file();
    std::set<std::string> issuers;
    for (std::size_t i = 0; crls.ok() && i < crls.value().size(); ++i) {
        const std::string stem = name_hash(X509_CRL_get_issuer(crls.value()[i].get())) + ".r";
        if (issuers.insert(stem).second) {
            wanted.push_back({stem, crl_link(), "CRL file"});
        }
    }
    std::sort(wanted.begin(), wanted.end(), [](const WantedCa &a, const WantedCa &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.id < b.id;
    });
    return wanted;
}

// One entry of the folder.
struct Entry {
    bool ours = false;   // a link of the tool's (a hashed name or a temporary one)
    bool temp = false;   // one of its temporary names
    std::string target;  // of a link
};

// The link's text, if path is a link whose text fits the bound.
std::optional<std::string> link_text(const std::string &path) {
    char buffer[kMaxTarget];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Either form of the tool's links is its own, so that a CA folder moved
// behind a link (or back) keeps its names the tool's to mend.
bool target_of_ours(const std::string &target) {
    // Absolute targets name the device's paths (StoreContext::on_device()).
    const std::string crl = store().crl_file;
    const std::string device_crl = store().on_device(crl);
    const std::string device_store = store().on_device(store_folder());
    const std::string store = store_folder();
    const std::string crl_folder = folder_of(crl);
    if (target == device_crl ||
        (folder_of(crl_folder) == folder_of(ca_folder()) &&
         target == "../" + base_name_of(crl_folder) + "/" + base_name_of(crl))) {
        return true;
    }
    for (const std::string &prefix : {"../" + base_name_of(store) + "/", device_store + "/"}) {
        if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0 &&
            target.find('/', prefix.size()) == std::string::npos) {
            return prefix[0] == '/' || folder_of(store) == folder_of(ca_folder());
        }
    }
    return false;
}

Result<std::map<std::string, Entry>> list_entries() {
    std::map<std::string, Entry> entries;
    const std::string folder = ca_folder();
    Dir dir(opendir(folder.c_str()));
    if (!dir) {
        if (errno == ENOENT) {
            return entries;
        }
        return system_failure("cannot list " + printable(folder), errno);
    }
    while (const struct dirent *d = readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        Entry entry;
        struct stat st {};
        if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            const std::optional<std::string> target = link_text(folder + "/" + name);
            std::string hash;
            unsigned long number = 0;
            // A link of the earlier temporary form is the tool's only
            // where the running user made it.
            entry.temp = is_temp_name(name) || (is_old_temp_name(name) && st.st_uid == geteuid());
            // A link of another user is not the tool's, whatever it says
            // (verify and crl install pass it over: ca_index.h).
            entry.ours = target && target_of_ours(*target) && ca_owner_trusted(st.st_uid) &&
                         (entry.temp || hashed_name(name, &hash, &number));
            entry.target = target.value_or("");
        }
        entries.emplace(name, entry);
    }
    return entries;
}

bool target_exists(const std::string &target) {
    struct stat st {};
    const std::string path =
        target[0] == '/' ? store().from_device(target) : ca_folder() + "/" + target;
    return stat(path.c_str(), &st) == 0;
}

struct Plan {
    std::vector<std::pair<std::string, std::string>> put;  // name, link text
    std::vector<std::string> drop;                         // names of the tool's to remove
    std::vector<CaFolderProblem> problems;
    std::size_t names = 0;  // that the folder holds for the store's CAs afterwards
};

// What an entry of the tool's that no CA of its hash keeps is.
CaFolderProblem unwanted(const std::string &name, const Entry &entry, bool wanted_elsewhere) {
    if (!target_exists(entry.target)) {
        return {CaFolderProblem::kDangling, name,
                "it points at " + quoted_path(entry.target) + ", which does not exist"};
    }
    std::string hash;
    unsigned long number = 0;
    const bool crl_name = hashed_name(name, &hash, &number) && hash.back() == 'r';
    return {CaFolderProblem::kStale, name,
            "it points at " + quoted_path(entry.target) +
                (wanted_elsewhere ? ", which has its name already"
                 : crl_name       ? ", which holds no CRL of this issuer hash that certstore "
                                    "can read"
                                  : ", which is no CA of the store of this subject hash")};
}

Plan plan_folder(const std::vector<WantedCa> &wanted, const std::map<std::string, Entry> &entries) {
    Plan plan;
    std::map<std::string, std::vector<const WantedCa *>> by_hash;
    for (const WantedCa &ca : wanted) {
        by_hash[ca.hash].push_back(&ca);
    }
    // Our hashed names by hash, number.
    std::map<std::string, std::map<unsigned long, std::string>> ours;
    for (const auto &[name, entry] : entries) {
        std::string hash;
        unsigned long number = 0;
        if (entry.ours && !entry.temp && hashed_name(name, &hash, &number)) {
            ours[hash][number] = name;
            by_hash[hash];  // a hash with names but no CA any more
        } else if (entry.temp && entry.ours) {
            plan.drop.push_back(name);
        } else if (!entry.ours) {
            // OpenSSL's lookup reads only names of the hashed form.
            std::string hash;
            unsigned long number = 0;
            plan.problems.push_back(
                {CaFolderProblem::kForeign, name,
                 hashed_name(name, &hash, &number)
                     ? "certstore did not make it; OpenSSL clients trust it all the same"
                     : "certstore did not make it; OpenSSL clients do not look up a name of "
                       "this form"});
        }
    }
    for (const auto &[hash, cas] : by_hash) {
        // The first numbers that are not another's, one per CA.
        std::vector<unsigned long> slots;
        for (unsigned long n = 0; slots.size() < cas.size() && n <= kMaxNumber; ++n) {
            const auto found = entries.find(name_of(hash, n));
            if (found == entries.end() || found->second.ours) {
                slots.push_back(n);
            }
        }
        std::set<std::string> kept;
        std::vector<bool> filled(slots.size(), false);
        std::set<std::string> targets;
        for (const WantedCa *ca : cas) {
            targets.insert(ca->target);
        }
        const std::map<unsigned long, std::string> &mine = ours[hash];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto at = mine.find(slots[i]);
            if (at != mine.end()) {
                const std::string &target = entries.at(at->second).target;
                if (targets.count(target) != 0 && kept.insert(target).second) {
                    filled[i] = true;
                }
            }
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (filled[i]) {
                continue;
            }
            while (kept.count(cas[next]->target) != 0) {
                ++next;
            }
            const WantedCa &ca = *cas[next++];
            const std::string name = name_of(hash, slots[i]);
            plan.put.emplace_back(name, ca.target);
            const auto there = entries.find(name);
            plan.problems.push_back(
                there == entries.end()
                    ? CaFolderProblem{CaFolderProblem::kMissing, name,
                                      "the " + ca.id + " has no name of this number"}
                    : unwanted(name, there->second, true));
            plan.problems.back().detail += "; it should point at " + quoted_path(ca.target);
            plan.problems.back().id = ca.ca_id;
        }
        plan.names += slots.size();
        const std::set<unsigned long> used(slots.begin(), slots.end());
        for (const auto &[number, name] : mine) {
            if (used.count(number) == 0) {
                plan.drop.push_back(name);
                const std::string &target = entries.at(name).target;
                plan.problems.push_back(
                    unwanted(name, entries.at(name), targets.count(target) != 0));
                // A second name of a CA is about that CA.
                for (const WantedCa *ca : cas) {
                    if (ca->target == target) {
                        plan.problems.back().id = ca->ca_id;
                    }
                }
            }
        }
    }
    return plan;
}

// A link to target at name, in place at once: made under a temporary name
// and renamed over what is there, else made at the name itself (which
// never replaces anything that appeared meanwhile).
Status put_link(const std::string &name, const std::string &target, bool replaces) {
    const std::string path = ca_folder() + "/" + name;
    if (!replaces) {
        if (symlink(target.c_str(), path.c_str()) != 0) {
            return system_failure("cannot create " + printable(path), errno);
        }
        return success();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = certutil::unique_name(kTempPrefix, kTempSuffix);
        if (name.empty()) {
            return system_failure("cannot create a link in " + printable(ca_folder()), errno);
        }
        const std::string temp = ca_folder() + "/" + name;
        if (symlink(target.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return system_failure("cannot create a link in " + printable(ca_folder()), errno);
        }
        if (rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(temp.c_str());
            return system_failure("cannot replace " + printable(path), error);
        }
        return success();
    }
    return fail("cannot create a link in " + printable(ca_folder()) + ": no free name");
}

Status make_folder() {
    const std::string folder = ca_folder();
    // A link here is root's and allowed by the store's rule for links
    // (check_store_folders()): what it names is the folder.
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? success()
                                   : Status(fail(quoted_path(folder) + " is not a folder"));
    }
    if (mkdir(folder.c_str(), 0755) != 0) {
        return system_failure("cannot create " + printable(folder), errno);
    }
    return sync_folder(folder_of(folder));
}

}  // namespace

// The store folder as seen from the CA folder.
std::string ca_link_prefix() {
    const std::string folder = store_folder();
    return relative_links() ? "../" + base_name_of(folder) + "/" : store().on_device(folder) + "/";
}

std::string ca_folder() {
    std::string folder = store().ca_path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string name_hash(const X509_NAME *name) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
#else
    const unsigned long hash = X509_NAME_hash(const_cast<X509_NAME *>(name));
#endif
    char text[16];
    g_snprintf(text, sizeof text, "%08lx", hash & 0xffffffffUL);
    return text;
}

std::string subject_hash(X509 *cert) { return name_hash(X509_get_subject_name(cert)); }

std::string name_text(const X509_NAME *name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return "";
    }
    return memory_bio_text(bio.get());
}

std::string subject_text(X509 *cert) { return name_text(X509_get_subject_name(cert)); }

StoreCas store_cas(const std::vector<Record> &records) {
    StoreCas out;
    for (const Record &record : records) {
        if (!record.id || !record.values[prop::type] ||
            *record.values[prop::type] != cert_util_type_ca()) {
            continue;
        }
        std::string why;
        X509Ptr cert = parse_pem_certificate(record.value(prop::pem), &why);
        if (cert) {
            out.cas.push_back({*record.id, std::move(cert)});
        } else {
            out.unreadable.push_back(*record.id);
        }
    }
    std::sort(out.cas.begin(), out.cas.end(),
              [](const StoreCa &a, const StoreCa &b) { return a.id < b.id; });
    return out;
}

Result<std::vector<CaFolderProblem>> ca_folder_problems(const Store &store) {
    const Result<std::map<std::string, Entry>> entries = list_entries();
    if (!entries.ok()) {
        return entries.failure();
    }
    return plan_folder(wanted_cas(store), entries.value()).problems;
}

Status rebuild_ca_folder(CaFolderReport *report) {
    // Of the records, the type tells which are CAs; their files are linked.
    KeySet keys;
    keys.set(prop::type);
    const Result<Store> store = read_store(keys);
    if (!store.ok()) {
        return store.failure();
    }
    if (Status made = make_folder(); !made.ok()) {
        return made;
    }
    const Result<std::map<std::string, Entry>> entries = list_entries();
    if (!entries.ok()) {
        return entries.failure();
    }
    const Plan plan = plan_folder(wanted_cas(store.value()), entries.value());
    // Holes first, so that every CA that stays keeps a name meanwhile.
    for (const auto &[name, target] : plan.put) {
        if (Status put = put_link(name, target, entries.value().count(name) != 0); !put.ok()) {
            return put;
        }
    }
    for (const std::string &name : plan.drop) {
        // Only what is still the link that was planned for.
        const std::string path = ca_folder() + "/" + name;
        if (link_text(path) == entries.value().at(name).target && unlink(path.c_str()) != 0 &&
            errno != ENOENT) {
            return system_failure("cannot remove " + printable(path), errno);
        }
    }
    if (!plan.put.empty() || !plan.drop.empty()) {
        if (Status synced = sync_folder(ca_folder()); !synced.ok()) {
            return synced;
        }
        test_step("ca folder synced");
    }
    if (report != nullptr) {
        report->names = plan.names;
        report->changed = plan.put.size() + plan.drop.size();
        for (const CaFolderProblem &problem : plan.problems) {
            if (problem.kind == CaFolderProblem::kForeign) {
                report->foreign.push_back(ca_folder() + "/" + problem.name);
            }
        }
    }
    return success();
}

}  // namespace certstore
