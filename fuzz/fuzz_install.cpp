// SPDX-License-Identifier: MIT
// certstore install of an arbitrary file under an arbitrary id, beside an
// installed certificate.  A failed install changes nothing; a successful
// one checks without damage, its record reads back under its id, and its
// remove gives back the store as it was.
//
// Input: a flag byte (bit 0: --ca, bit 1: --first), the id up to a NUL,
// then the file's contents.
#include "fuzz_tool.h"

#include "cert_util.h"
#include "harness/certs.h"

#include <openssl/x509.h>

using namespace fuzzing;

namespace {

const char kInput[] = "/etc/certstore-fuzz-input";

// The store every input meets: made by init, with one certificate "base".
Snapshot g_base;

void install_base() {
    certtest::NewCert made = certtest::new_cert(0x4242);
    X509_NAME *name = X509_get_subject_name(made.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("base.example"), -1, -1, 0);
    X509_set_issuer_name(made.cert.get(), name);
    scratch::write_file(kInput, certtest::sign_to_pem(made.cert.get(), made.key.get()));
    FUZZ_CHECK(certstore({"init"}).status == 0);
    FUZZ_CHECK(certstore({"install", "base", kInput}).status == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch::enter_private_etc();
    scratch::wipe_store();
    quiet_logs();
    install_base();
    g_base = snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::vector<std::string> fields = split(data + 1, size - 1, '\0', 2);
    if (fields.size() < 2) {
        return 0;
    }
    const std::string &id = fields[0];
    // The file: the rest of the input, NUL bytes and all.
    scratch::write_file(kInput, data + 2 + id.size(), size - 2 - id.size());
    std::vector<std::string> args = {"install"};
    if ((data[0] & 1) != 0) {
        args.emplace_back("--ca");
    }
    if ((data[0] & 2) != 0) {
        args.emplace_back("--first");
    }
    args.insert(args.end(), {"--", id, kInput});
    const Run installed = certstore(args);
    FUZZ_CHECK(terminal_safe(installed.out) && terminal_safe(installed.err));
    if (installed.status != 0) {
        FUZZ_CHECK(installed.status == 1 || installed.status == 8);
        FUZZ_CHECK(!installed.err.empty());
        FUZZ_CHECK(snapshot() == g_base);
        return 0;
    }
    // Warnings (expired, not yet valid) may stand; damage may not.
    const Run checked = certstore({"check", "--expiring", "0"});
    FUZZ_CHECK(checked.status == 0 || checked.status == 2);
    const Run shown = certstore({"show", "--json", "--", id});
    FUZZ_CHECK(shown.status == 0);
    JsonParserPtr parser(json_parser_new());
    FUZZ_CHECK(json_parser_load_from_data(parser.get(), shown.out.c_str(), -1, nullptr));
    JsonObject *record = json_node_get_object(json_parser_get_root(parser.get()));
    FUZZ_CHECK(record != nullptr && string_member(record, "id") == json_form(id));
    JsonObject *values = json_object_get_object_member(record, "properties");
    FUZZ_CHECK(values != nullptr && json_object_get_size(values) == 24);  // all but "pem"
    for (const char *key : {"serial_no", "version", "key", "not_before", "not_after"}) {
        FUZZ_CHECK(string_member(values, key).value_or("") != "");
    }
    FUZZ_CHECK(string_member(values, "type") == std::string((data[0] & 1) != 0 ? "ca" : "cert"));
    const Run removed = certstore({"remove", "--", id});
    FUZZ_CHECK(removed.status == 0 && removed.err.empty());
    FUZZ_CHECK(snapshot() == g_base);
    return 0;
}
