// SPDX-License-Identifier: MIT
// The commands of certstore.  Each returns the exit status: 0, or the code
// that the library recorded for the first failure (1, 4 or 8), or 1 for a
// failure of the tool's own.
#include "certstore.h"

#include "cert_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace certstore {
namespace {

// Lets a std::unique_ptr own a GError. A unique_ptr skips its deleter when it holds null, so a
// call that succeeded and left the error null needs no test of its own.
struct ErrorDeleter {
    void operator()(GError *error) const { g_error_free(error); }
};

std::string quoted(const std::string &id) { return "'" + printable(id) + "'"; }

// The separator goes in only once out holds text, so there is none in front: {"a", "b"} with ", "
// gives "a, b". Leading empty parts therefore vanish without a separator, and an empty list gives
// "".
std::string join(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (const std::string &part : parts) {
        out += (out.empty() ? "" : separator) + part;
    }
    return out;
}

// A record whose id did not decode has no value in id and can never match. The pointer refers into
// records, so the vector must outlive it and must not grow while it is in use.
const Record *find_record(const std::vector<Record> &records, const std::string &id) {
    for (const Record &record : records) {
        if (record.id && *record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

// A linear search in which the first entry of an id wins. The result points into entries and lives
// only as long as they do; nullptr means that the id has no entry.
const std::string *find_file(const RegistryEntries &entries, const std::string &id) {
    for (const auto &entry : entries) {
        if (entry.first == id) {
            return &entry.second;
        }
    }
    return nullptr;
}

// Keeps three states apart: "?" when the engine could not be determined, "-" when the key has no
// engine name, and otherwise the name marked as a secure element. The + binds before the ?:, so
// the suffix joins only the last case.
std::string engine_text(const std::optional<std::string> &engine) {
    if (!engine) {
        return "?";
    }
    return engine->empty() ? "-" : *engine + " (secure element)";
}

// A folder of the store as the target-directory helpers name it: relative to
// the certificate root, without a final slash.
std::string relative_to_root(std::string path) {
    // With a root of "/r/", the folder "/r/store/" loses its first three characters and then its
    // final slash, which leaves "store". A path that does not begin with the root keeps its start,
    // and the root itself becomes "".
    const std::string root = cert_util_get_cert_root_path();
    if (path.compare(0, root.size(), root) == 0) {
        path.erase(0, root.size());
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Creates the file with contents unless it exists.  true: created.
std::optional<Failure> create_file(const char *path, const std::string &contents,
                                   bool *created) {
    *created = false;
    // O_CREAT with O_EXCL makes the existence test and the creation one step. Anything already at
    // the path, even a dangling symbolic link, gives EEXIST, which counts as success with *created
    // left false, so init can be run again without touching existing contents.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return std::nullopt;
        }
        return Failure{1, std::string("cannot create ") + path + ": " + strerror(errno)};
    }
    // The mode given to open() is reduced by the umask: with 077, 0644 would end up as 0600.
    // fchmod() sets the exact mode. A short write counts as a failure too, because the count must
    // equal the whole size.
    const bool ok = fchmod(fd, 0644) == 0 &&
                    write(fd, contents.data(), contents.size()) ==
                        static_cast<ssize_t>(contents.size()) &&
                    fsync(fd) == 0;
    // Saved at once, since close() and unlink() below may overwrite errno before the message is
    // built.
    const int error = errno;
    // close() stands first in the condition so that the descriptor is released even when a write
    // step failed. The incomplete file is then unlinked; left behind, it would pass as an existing
    // file on the next init.
    if (close(fd) != 0 || !ok) {
        unlink(path);
        return Failure{1, std::string("cannot write ") + path + ": " + strerror(error)};
    }
    *created = true;
    return std::nullopt;
}

void add_string(JsonBuilder *builder, const char *name,
                const std::optional<std::string> &value) {
    // JsonBuilder wants the member name before its value. A missing value becomes JSON null, which
    // readers can tell from a property that is present but empty.
    json_builder_set_member_name(builder, name);
    if (value) {
        json_builder_add_string_value(builder, json_safe(*value).c_str());
    } else {
        json_builder_add_null_value(builder);
    }
}

void add_bool(JsonBuilder *builder, const char *name, bool value) {
    json_builder_set_member_name(builder, name);
    json_builder_add_boolean_value(builder, value);
}

void add_engine(JsonBuilder *builder, const std::optional<std::string> &engine) {
    add_string(builder, "key_engine", engine);
    // secure_element is false both for an unknown engine and for an empty one; key_engine tells
    // the two apart, as null or "".
    add_bool(builder, "secure_element", engine && !engine->empty());
}

// Removes the properties stored by a failed install.
void undo_properties(const std::string &id) {
    // begin_call() comes before each library call whose outcome call_failure() turns into a
    // Failure. A failure here is only printed: the caller already holds the failure that made the
    // install stop, and that one decides the exit status.
    begin_call();
    if (cert_util_remove_cert_from_properties(id.c_str()) != 0) {
        const Failure failure = call_failure("cannot remove the properties");
        fprintf(stderr, "certstore: undoing the install failed: %s\n",
                printable(failure.message).c_str());
    }
}

}  // namespace

// Prints the failure and gives back the exit status for it. A code of 0 is turned into 1, so the
// result is never 0 and callers can return it directly.
int report(const Failure &failure) {
    fprintf(stderr, "certstore: %s\n", printable(failure.message).c_str());
    return failure.code != 0 ? failure.code : 1;
}

// The whole registry and every property record.
static std::optional<Failure> read_store(RegistryEntries *registry,
                                         std::vector<Record> *records) {
    // A Failure in the optional means trouble, so the if body is the error path. When the registry
    // cannot be read, the records are not attempted and *records stays as it was.
    if (std::optional<Failure> failure = read_registry(registry)) {
        return failure;
    }
    return read_all_records(records);
}

// Another id whose registry entry names the file at path, if any.
static std::optional<std::string> other_owner(const std::string &id,
                                              const std::string &path) {
    // Compares the paths that registered_path() gives, not the raw names, so two spellings that
    // lead to one path count as the same file. The entry of id itself is passed over.
    RegistryEntries registry;
    if (read_registry(&registry)) {
        return std::nullopt;
    }
    for (const auto &[other, name] : registry) {
        if (other != id && registered_path(name) == path) {
            return other;
        }
    }
    return std::nullopt;
}

// ---- init -----------------------------------------------------------------------

int cmd_init() {
    // g_path_get_dirname() returns a new string, which GChars frees. The slash it strips is put
    // back below, so that a configuration folder equal to a root written with a final slash still
    // matches that root in relative_to_root().
    GChars conf_folder(g_path_get_dirname(cert_util_get_properties_conf_full()));
    const std::string folders[] = {
        cert_util_get_store_path(), cert_util_get_ca_path(),
        cert_util_get_global_crl_full(), std::string(conf_folder.get()) + "/"};
    std::vector<std::string> created;
    for (const std::string &folder : folders) {
        const std::string relative = relative_to_root(folder);
        // Folders that exist are skipped, which makes init repeatable: after a failure halfway, a
        // second run carries on with what is still absent.
        if (cert_util_target_dir_exists(relative.c_str())) {
            continue;
        }
        begin_call();
        // The new folder is given to the real user and group of the process, not the effective
        // ones.
        if (cert_util_add_target_dir(relative.c_str(), getuid(), getgid()) != 0) {
            return report(call_failure("cannot create " + folder));
        }
        created.push_back(folder);
    }
    // The files come after the folders because open() does not create parent folders. The registry
    // starts with its group header, "[group]" and a newline, while the properties file starts
    // empty.
    const struct {
        const char *path;
        std::string contents;
        const char *what;
    } files[] = {
        {cert_util_get_cert_conf_full(),
         std::string("[") + cert_util_get_cert_grp() + "]\n", "the registry"},
        {cert_util_get_properties_conf_full(), "", "the properties file"},
    };
    for (const auto &file : files) {
        bool made = false;
        if (std::optional<Failure> failure = create_file(file.path, file.contents, &made)) {
            return report(*failure);
        }
        // Only files made by this run are listed; one that was there already leaves made false and
        // is passed over silently.
        if (made) {
            created.push_back(std::string(file.path) + " (" + file.what + ")");
        }
    }
    if (created.empty()) {
        printf("the store under %s is complete: nothing to create\n",
               cert_util_get_cert_root_path());
    }
    for (const std::string &path : created) {
        printf("created %s\n", path.c_str());
    }
    return 0;
}

// ---- list -----------------------------------------------------------------------

// Reports every record that could not be read whole; 1 if there was one.
static int report_problems(const std::vector<Record> &records) {
    int status = 0;
    for (const Record &record : records) {
        if (record.problem) {
            status = report({1, *record.problem});
        }
    }
    return status;
}

int cmd_list(bool json) {
    RegistryEntries registry;
    std::vector<Record> records;
    if (std::optional<Failure> failure = read_store(&registry, &records)) {
        return report(*failure);
    }
    // engines runs parallel to records: each record pushes exactly one element, even one without
    // an id, because both output forms below look it up by the same index.
    std::vector<std::optional<std::string>> engines;
    for (const Record &record : records) {
        // A failed engine lookup does not fail the listing. It leaves an empty optional, shown as
        // "?" in the table and as null in JSON, and has no effect on the exit status.
        Failure ignored;
        engines.push_back(record.id ? key_engine(*record.id, &ignored) : std::nullopt);
    }

    if (json) {
        JsonBuilderPtr builder(json_builder_new());
        // An empty store still gives valid JSON, an empty array; the sentence about no
        // certificates belongs to the text form only.
        json_builder_begin_array(builder.get());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record &r = records[i];
            const std::string *file = r.id ? find_file(registry, *r.id) : nullptr;
            json_builder_begin_object(builder.get());
            add_string(builder.get(), "id", r.id);
            add_string(builder.get(), "type", r.values[kType]);
            add_string(builder.get(), "s_CN", r.values[kSubjectCN]);
            add_string(builder.get(), "i_CN", r.values[kIssuerCN]);
            add_string(builder.get(), "serial_no", r.values[kSerialNo]);
            add_string(builder.get(), "not_after", r.values[kNotAfter]);
            add_engine(builder.get(), engines[i]);
            add_string(builder.get(), "file",
                       file ? std::optional<std::string>(*file) : std::nullopt);
            json_builder_end_object(builder.get());
        }
        json_builder_end_array(builder.get());
        print_json(builder.get());
        return report_problems(records);
    }

    if (records.empty()) {
        printf("no certificates installed\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {
        {"ID", "TYPE", "SUBJECT CN", "ISSUER CN", "SERIAL", "NOT AFTER",
         "KEY ENGINE", "FILE"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const std::string *file = r.id ? find_file(registry, *r.id) : nullptr;
        rows.push_back({r.id ? printable(*r.id) : "(undecodable)",
                        printable(r.value(kType)), printable(r.value(kSubjectCN)),
                        printable(r.value(kIssuerCN)), printable(r.value(kSerialNo)),
                        printable(r.value(kNotAfter)), engine_text(engines[i]),
                        file ? printable(*file) : "(not registered)"});
    }
    print_table(rows);
    return report_problems(records);
}

// ---- show -----------------------------------------------------------------------

int cmd_show(const std::string &id, bool pem, bool json) {
    // The registry failure is kept instead of returned, so that a certificate with properties but
    // no registry entry can still be shown. It is reported at the end and then sets the status.
    Failure registry_failure{};
    const std::optional<std::string> file = registered_file(id, &registry_failure);
    std::vector<Record> records;
    const std::optional<Failure> record_failure = read_records(id.c_str(), &records);
    if (record_failure || records.empty()) {
        // An id that the registry does not know either is an unknown
        // reference (status 4).
        return report(file ? record_failure.value_or(Failure{1, "no properties"})
                           : registry_failure);
    }
    const Record &record = records.front();
    Failure engine_failure{};
    const std::optional<std::string> engine = key_engine(id, &engine_failure);
    const bool reserved = cert_util_is_reserved_id(id.c_str()) != 0;

    if (json) {
        JsonBuilderPtr builder(json_builder_new());
        json_builder_begin_object(builder.get());
        add_string(builder.get(), "id", id);
        add_bool(builder.get(), "reserved", reserved);
        add_string(builder.get(), "file", file);
        add_engine(builder.get(), engine);
        json_builder_set_member_name(builder.get(), "properties");
        json_builder_begin_object(builder.get());
        for (std::size_t k = 0; k < kPropertyCount; ++k) {
            // The PEM text is left out unless asked for, whereas other properties that could not
            // be read still appear, as null.
            if (k != kPem || pem) {
                add_string(builder.get(), kPropertyKeys[k], record.values[k]);
            }
        }
        json_builder_end_object(builder.get());
        json_builder_end_object(builder.get());
        print_json(builder.get());
    } else {
        std::vector<std::vector<std::string>> rows = {
            {"id", printable(id) + (reserved ? "  (reserved device-ID reference)" : "")},
            {"file", file ? printable(*file) : "(not registered)"},
            {"key engine", engine_text(engine)},
        };
        // Stops before kPem because the text form prints the PEM below the table, where its line
        // breaks cannot disturb the columns.
        for (std::size_t k = 0; k < kPem; ++k) {
            rows.push_back({kPropertyKeys[k], record.values[k]
                                                  ? printable(*record.values[k])
                                                  : "(unreadable)"});
        }
        print_table(rows);
        if (pem) {
            printf("pem:\n%s", record.value(kPem).c_str());
            // Ends the output with a newline when the stored PEM lacks one; an empty value gets
            // none, and the emptiness test must come first because back() needs a character.
            if (!record.value(kPem).empty() && record.value(kPem).back() != '\n') {
                printf("\n");
            }
        }
    }
    int status = 0;
    if (!file) {
        status = report(registry_failure);
    }
    if (!engine) {
        const int code = report(engine_failure);
        // The first failure decides the status: if the registry gave 4 and the engine gives 1,
        // both are printed and 4 is returned.
        status = status != 0 ? status : code;
    }
    return status;
}

// ---- install --------------------------------------------------------------------

int cmd_install(const std::string &id, const std::string &path, bool ca) {
    // GLib fills raw pointers, which are handed to owners straight after the call, so each return
    // below frees them. data is set only on success and error only on failure.
    gchar *data = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    const bool read = g_file_get_contents(path.c_str(), &data, &length, &error);
    const GChars owned_data(data);
    const std::unique_ptr<GError, ErrorDeleter> owned_error(error);
    if (!read) {
        // GLib's message names the file and the reason.
        return report({1, error->message});
    }
    // Built with the length, so a NUL byte inside the file does not cut the text short.
    const std::string text(data, length);
    std::string why;
    const X509Ptr cert = parse_pem_certificate(text, &why);
    if (!cert) {
        return report({1, "'" + path + "' holds no PEM certificate (" + why + ")"});
    }
    // The properties derived here serve the whole install: the identity test, the record and,
    // through v[kPem], the contents of the stored file, which therefore equal the "pem" property
    // and not necessarily the input text.
    const PropertyValues v =
        derive_properties(cert.get(), ca ? cert_util_type_ca() : cert_util_type_cert());

    // The length limits are tested before anything is written. Only the message is extended
    // afterwards; the code recorded by the library stays in the failure and becomes the exit
    // status.
    begin_call();
    if (cert_util_validate_dn(v[kSubjectST].c_str(), v[kSubjectL].c_str(),
                              v[kSubjectO].c_str(), v[kSubjectOU].c_str(),
                              v[kSubjectCN].c_str()) != 0) {
        Failure failure = call_failure("field too long");
        failure.message = "the subject of '" + path + "' is refused: " + failure.message;
        return report(failure);
    }

    // An id in use takes no other certificate: the same certificate again is
    // left to the library, which refuses it with its own code.
    RegistryEntries registry;
    std::vector<Record> records;
    if (std::optional<Failure> failure = read_store(&registry, &records)) {
        return report(*failure);
    }
    const Record *record = find_record(records, id);
    const bool registered = find_file(registry, id) != nullptr;
    // With an entry but no record, the identity cannot be compared and the id is refused. With a
    // record, the certificate must be the same one. With neither, the id is free and the install
    // goes on.
    if ((registered || record) && !(record && same_identity(*record, v))) {
        return report({1, "certificate id " + quoted(id) +
                              " is in use already; remove it first"});
    }
    const std::string name = store_file_name(id);
    const std::string final_path = registered_path(name);
    struct stat st {};
    // Two ids may lead to the same file name, so a new id must not take over the file of another.
    // An id that is registered already needs no such search.
    const std::optional<std::string> owner = registered ? std::nullopt
                                                        : other_owner(id, final_path);
    if (owner) {
        return report({1, "'" + printable(final_path) + "' is the file of " +
                              quoted(*owner) + " already; choose another id"});
    }
    // lstat() does not follow links, so a dangling symbolic link at the path also counts as
    // something in the way.
    if (!registered && lstat(final_path.c_str(), &st) == 0) {
        return report({1, "'" + printable(final_path) +
                              "' exists already but is not registered; remove it first"});
    }

    // Each step below is undone when a later one fails.
    PendingFile file;
    if (std::optional<Failure> failure = file.write(v[kPem])) {
        return report(*failure);
    }
    begin_call();
    // The 25 values are passed by position, v[0] to v[24], so the order of the property indexes
    // has to match the parameter order of the library. Changing one without the other would store
    // values under wrong names and still compile.
    if (cert_util_set_properties(
            id.c_str(), v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
            v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(),
            v[9].c_str(), v[10].c_str(), v[11].c_str(), v[12].c_str(),
            v[13].c_str(), v[14].c_str(), v[15].c_str(), v[16].c_str(),
            v[17].c_str(), v[18].c_str(), v[19].c_str(), v[20].c_str(),
            v[21].c_str(), v[22].c_str(), v[23].c_str(), v[24].c_str()) != 0) {
        return report(call_failure("cannot store the properties"));
    }
    if (std::optional<Failure> failure = file.publish(final_path)) {
        // The record was written before the file was put in place, so it has to go again;
        // otherwise the id would look in use to the next install.
        undo_properties(id);
        return report(*failure);
    }
    begin_call();
    if (cert_util_add_cert_to_cnf(id.c_str(), name.c_str()) != 0) {
        // The failure is captured before the undo, because undo_properties() starts a library call
        // of its own, and the error to report is that of the registry.
        const Failure failure = call_failure("cannot add the registry entry");
        undo_properties(id);
        return report(failure);
    }
    // Comes last, once file, properties and registry entry are all in place. On the earlier
    // returns commit() has not been called, so the file is still pending there.
    file.commit();
    printf("installed %s (%s, CN=%s) as %s\n", quoted(id).c_str(), v[kType].c_str(),
           printable(v[kSubjectCN]).c_str(), printable(final_path).c_str());
    return 0;
}

// ---- remove ---------------------------------------------------------------------

int cmd_remove(const std::string &id) {
    // Gathers what exists in the three places before changing any of them, so that a
    // half-installed certificate can be cleared as well. The registry failure is kept for the case
    // in which there is no entry.
    Failure registry_failure{};
    const std::optional<std::string> file = registered_file(id, &registry_failure);
    // Only the record's group is looked for, so that a damaged record can
    // be removed as well.
    Failure record_failure{};
    const bool has_properties = has_record(id, &record_failure);
    // Without an entry the file name is worked out from the id by the same function that install
    // uses, so a file left without its entry can still be found.
    const std::string name = file ? *file : store_file_name(id);
    const std::string path = registered_path(name);
    const std::optional<std::string> owner = other_owner(id, path);
    struct stat st {};
    const bool on_disk = lstat(path.c_str(), &st) == 0;
    // Gives up only if nothing belongs to the id: no entry, no record, and a file that is absent
    // or registered to another id. A leftover file alone is enough to go on.
    if (!file && !has_properties && (!on_disk || owner)) {
        return report(registry_failure);
    }

    int status = 0;
    std::vector<std::string> removed;
    // Reports a failure and lets the removal continue; status keeps the code of the first one.
    // Because report() never returns 0, a place that turns out to be empty also makes the status
    // nonzero.
    const auto note = [&status](const Failure &failure) {
        const int code = report(failure);
        status = status != 0 ? status : code;
    };
    if (file) {
        begin_call();
        if (cert_util_remove_cert_from_cnf(id.c_str()) != 0) {
            note(call_failure("cannot remove the registry entry"));
        } else {
            removed.push_back("registry entry");
        }
    } else {
        note(registry_failure);
    }
    if (has_properties) {
        begin_call();
        if (cert_util_remove_cert_from_properties(id.c_str()) != 0) {
            note(call_failure("cannot remove the properties"));
        } else {
            removed.push_back("properties");
        }
    } else {
        note(record_failure);
    }
    // The name may come from the registry, so the folder is tested before anything else, and then
    // whether another id uses the file. unlink() is reached only when both tests pass and the file
    // was seen on disk.
    if (!inside_store_folder(name)) {
        note({1, "not removing '" + printable(path) + "': it is not in the store folder"});
    } else if (owner) {
        note({1, "not removing '" + printable(path) + "': it is the file of " +
                     quoted(*owner)});
    } else if (!on_disk) {
        note({1, "no certificate file '" + printable(path) + "'"});
    } else if (unlink(path.c_str()) != 0) {
        note({1, "cannot remove '" + printable(path) + "': " + strerror(errno)});
    } else {
        removed.push_back(printable(path));
    }
    // Printed even when some step failed, so the user sees what is gone next to the messages about
    // what is not.
    if (!removed.empty()) {
        printf("removed %s: %s\n", quoted(id).c_str(), join(removed, ", ").c_str());
    }
    return status;
}

// ---- engine ---------------------------------------------------------------------

int cmd_engine(const std::string &id) {
    Failure failure{};
    // The registry is asked first, so an unknown id is reported as such instead of as a failed
    // engine lookup.
    if (!registered_file(id, &failure)) {
        return report(failure);
    }
    const std::optional<std::string> engine = key_engine(id, &failure);
    if (!engine) {
        return report(failure);
    }
    // A key without an engine name prints nothing and still exits with 0; scripts can tell that
    // case from a failure by the status.
    if (!engine->empty()) {
        printf("%s\n", engine->c_str());
    }
    return 0;
}

// ---- check ----------------------------------------------------------------------

int cmd_check(long days) {
    RegistryEntries registry;
    std::vector<Record> records;
    if (std::optional<Failure> failure = read_store(&registry, &records)) {
        return report(*failure);
    }
    std::vector<std::string> findings;
    // The comparison runs both ways: this loop finds entries that lack properties or a file, and
    // the loop over the records finds properties that lack an entry.
    for (const auto &[id, name] : registry) {
        if (find_record(records, id) == nullptr) {
            findings.push_back("missing properties " + quoted(id) +
                               ": registered with file '" + printable(name) +
                               "' but has no properties");
        }
        struct stat st {};
        // stat() follows links, so a symbolic link whose target is gone is also reported as a
        // missing file.
        if (stat(registered_path(name).c_str(), &st) != 0) {
            findings.push_back("missing file " + quoted(id) + ": registered file '" +
                               printable(registered_path(name)) + "' does not exist");
        }
    }
    for (const Record &record : records) {
        const std::string label = record.id ? quoted(*record.id) : "(undecodable id)";
        if (!record.id || find_file(registry, *record.id) == nullptr) {
            findings.push_back("not registered " + label +
                               ": has properties but no registry entry");
        }
        if (record.problem) {
            findings.push_back("unreadable properties " + label + ": " +
                               printable(*record.problem));
            // The values of such a record are incomplete, so its PEM is not parsed and gives no
            // second finding for the same cause.
            continue;
        }
        std::string why;
        const X509Ptr cert = parse_pem_certificate(record.value(kPem), &why);
        if (!cert) {
            findings.push_back("bad pem " + label +
                               ": the \"pem\" property holds no certificate (" + why + ")");
            continue;
        }
        const std::string not_after = format_time(X509_get0_notAfter(cert.get()));
        // Only a certificate that has expired or will expire within the given days gives a finding
        // here; other results of validity() pass silently.
        switch (validity(cert.get(), days)) {
        case Validity::kExpired:
            findings.push_back("expired " + label + ": not after " + not_after);
            break;
        case Validity::kExpiring:
            findings.push_back("expiring " + label + ": not after " + not_after +
                               ", within " + std::to_string(days) + " days");
            break;
        default:
            break;
        }
    }
    for (const std::string &finding : findings) {
        printf("%s\n", finding.c_str());
    }
    if (findings.empty()) {
        printf("ok: %zu certificate%s, no findings\n", records.size(),
               records.size() == 1 ? "" : "s");
        return 0;
    }
    // Any finding gives status 1, even one that only announces a coming expiry. The findings go to
    // stdout because they are the result of the command, not errors of it.
    return 1;
}

}  // namespace certstore
