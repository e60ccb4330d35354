// SPDX-License-Identifier: MIT
// The journal of a store transaction: what a changing command is about to
// do, as a typed list of steps, each of which the next command can check,
// undo or finish (settle.h).
//
// The file, "/etc/certs/mgmt/certstore.journal", is text of at most
// kMaxJournalBytes bytes:
//
//     certstore-journal 2
//     command=install
//     id=web
//     no-return=end
//     step=create-file path=/etc/certs/mgmt/store/web.pem sha256=<64 hex>
//     step=store-record sha256=<64 hex>
//     step=add-entry file=web.pem
//
// A path is the device's name of the file, also below another root
// (StoreContext::journal_name()), so that a journal written below one root
// is settled below another once the image has moved.  Every line ends with
// a line feed.  Values are escaped: a byte that is not
// printable ASCII, a space, '%' and '=' are written as %XX.  The lines come
// in this order, each once, the steps last, in the order in which the
// command takes them (at most kMaxSteps).  All steps are about the id of the
// "id" line.
//
//   command    "install", "remove", "replace", "rehash" (of no id: ""),
//              "crl-install" or "crl-remove" (of the issuing CA's id; their
//              file steps are about the CRL file); a remove of a CA, and
//              a replace that takes a CA's key away, may also replace or
//              remove the CRL file, taking the CRL of that key along
//   no-return  the point of no return: "end" (the change is undone until the
//              journal is removed), or N (0 .. the number of steps): the
//              change is finished once its first N steps are done, undone
//              before; 0 finishes it from the start
//   step=create-file  path, sha256 (of the contents)      undo: unlink
//   step=replace-file path, sha256, old-sha256            (neither way: the
//                     old contents are not kept, so it lies past no-return;
//                     but a remove's or a replace's of the CRL file is
//                     finished: the file keeps the CRLs that a CA of the
//                     store signs, once the CA's record is gone or replaced,
//                     where that has sha256)
//   step=remove-file  path, sha256 (as lstat() sees it)   finish: unlink
//   step=add-entry    file (the registry's file name)     undo: remove it
//   step=remove-entry file                                undo: add it back
//   step=store-record sha256 (of the record)              undo: remove it
//   step=remove-record [sha256]                           finish: remove it
//   step=replace-record sha256, old-sha256                finish: store the
//                     record of the certificate file that the journal's
//                     replace-file step (else the registry entry) names,
//                     with the type whose record has sha256
//   step=sync-ca-folder   (no fields)   undo and finish: the CA folder is
//                     made to match the store (ca_folder.h) once the other
//                     steps are settled
//   (an apply's steps each name their id, "id=ID" after the step's name,
//   but for sync-ca-folder, record-crl-file and the step of the CRL file:
//   an apply with crl lines, or one that takes a CA key away, changes it
//   from its staged contents)
//   step=record-crl-file  (no fields)  undo and finish: the record of the
//                     CRL file (crl_record_path()) is made to name what the
//                     journal's step of the CRL file leaves, settled either
//                     way: its sha256, its old-sha256, or no file at all; a
//                     journal without a step of the CRL file has no say
//
// The SHA-256 of a record is that of its 25 values as "key=value\n" in the
// library's order; a remove-record step has none where the record could not
// be read whole.  The SHA-256 of a file is that of its contents, of a link
// "symlink " and its target, of anything else "special " and its type.
//
// The first format, "certstore-journal 1", named the command ("install" is
// undone, "remove" is finished), the id, the file name and path, and what
// the three parts held before (had_entry, had_record, had_file, keep_file:
// "0" or "1"); it is still read, as the steps it stands for, without hashes.
//
// The journal is the running command's own: created with its owner and mode
// 0600 without following a link, and read only when it is a regular file of
// root or of the running user, not writable by group or others, and at most
// kMaxJournalBytes long.
#ifndef CERTSTORE_JOURNAL_H
#define CERTSTORE_JOURNAL_H

#include "output/result.h"
#include "store/records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace certstore {

// "/etc/certs/mgmt/certstore.journal".
std::string journal_path();

// The largest journal that is read (and written).  The longest one that the
// tool writes for an id given on a command line (at most 128 KiB, escaped
// to three times that) fits with room to spare.
// An apply's journal holds the steps of every id of its manifest (their new
// contents staged beside it, not in it): 64 MiB and kMaxApplySteps steps
// bound it; a journal of one id has at most kMaxSteps.
constexpr std::size_t kMaxJournalBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxSteps = 16;
constexpr std::size_t kMaxApplySteps = 262144;

enum class CommandKind { kInstall, kRemove, kReplace, kRehash, kCrlInstall, kCrlRemove, kApply };
const char *command_name(CommandKind kind);

enum class StepKind {
    kCreateFile,
    kReplaceFile,
    kRemoveFile,
    kAddEntry,
    kRemoveEntry,
    kStoreRecord,
    kRemoveRecord,
    kReplaceRecord,
    kSyncCaFolder,
    kRecordCrlFile,
};
const char *step_name(StepKind kind);

// One step, with what it needs to check its own work.
struct Step {
    StepKind kind;
    std::string path;       // file steps: the certificate's file
    std::string file_name;  // entry steps: the registry's file name
    // The SHA-256 (lower-case hex) of what the step leaves (create, replace,
    // store) or takes away (remove); missing only in a journal of the first
    // format, or for a record that could not be read whole.
    std::optional<std::string> sha256;
    std::optional<std::string> old_sha256;  // replace-file, -record: what it replaces
    // The id that the step is about, where it is not the journal's (the
    // steps of an apply, each of its own id).
    std::string id;

    static Step create_file(std::string path, std::string sha256);
    static Step replace_file(std::string path, std::string sha256, std::string old_sha256);
    static Step remove_file(std::string path, std::string sha256);
    static Step add_entry(std::string file_name);
    static Step remove_entry(std::string file_name);
    static Step store_record(std::string sha256);
    static Step remove_record(std::optional<std::string> sha256);
    static Step replace_record(std::string sha256, std::string old_sha256);
    static Step sync_ca_folder();
    static Step record_crl_file();
};

struct Journal {
    CommandKind command = CommandKind::kInstall;
    std::string id;
    std::vector<Step> steps;
    // The change is finished once its first *no_return steps are done;
    // undone until the journal is removed where there is none.
    std::optional<std::size_t> no_return;
    int version = 2;  // of the file it was read from
};

// The id that step is about: its own, else the journal's.
const std::string &id_of(const Journal &journal, const Step &step);

// The staged contents of an apply: written durably, each as a file named by
// its SHA-256 in the folder "/etc/certs/mgmt/certstore.staged/", before its
// journal is; settling finishes a create-file or replace-file step from the
// staged file of the step's sha256.  The folder goes after the journal; one
// without a journal is swept by the next command.
std::string staged_folder();
// Stages each of contents durably (a file of the same contents there
// already is kept); the folder is made (mode 0700) where missing.
Status stage_contents(const std::vector<std::string> &contents);
// The staged contents of sha256: nothing where no file of those contents
// is staged.  Read without following a link, at most 16 MiB.
Result<std::optional<std::string>> staged_contents(const std::string &sha256);
// Removes the staged folder and what it holds, durably; none is fine.
Status remove_staged();

// The journal's text (the current format).
std::string journal_text(const Journal &journal);
// The journal of text, of either format; nothing when text is not one.
std::optional<Journal> parse_journal(const std::string &text);

// Reads the journal: nothing when there is none; a failure, whose message
// names the file and what is wrong with it, for a journal that is not the
// tool's own (see above) or cannot be understood.  Never blocks, and reads
// at most kMaxJournalBytes + 1 bytes.
Result<std::optional<Journal>> read_journal();
// Writes the journal durably, as the running user's, mode 0600; fails
// where a journal (or anything else) is in its place already.
Status write_journal(const Journal &journal);
// Removes the journal durably.
Status remove_journal();

// The certificate file that the journal names ("" if none), for messages.
std::string journal_file(const Journal &journal);
// For messages: "an interrupted install of 'web' (file '/etc/...')".
std::string describe(const Journal &journal);

// The SHA-256 of a record's values (see above); nothing when one is missing.
std::optional<std::string> record_digest(const Record &record);
std::string record_digest(const PropertyValues &values);
// The SHA-256 of what lies at path (see above), nothing where nothing is
// there; read without following a link or blocking.
Result<std::optional<std::string>> file_digest(const std::string &path);

}  // namespace certstore

#endif  // CERTSTORE_JOURNAL_H
