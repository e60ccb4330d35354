// SPDX-License-Identifier: MIT
// Support for the end-to-end tests of the certstore program.
#include "harness/certstore_tool.h"

#include "harness/harness.h"

#include "cert_util.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>

#include <ctime>

#include <gtest/gtest.h>

namespace certtest {

using certutil::FnDeleter;

std::ostream &operator<<(std::ostream &os, const Result &run) {
    return os << "status " << run.status << "\n--- stdout\n"
              << run.out << "--- stderr\n"
              << run.err;
}

Result run_program(const std::vector<std::string> &args,
                   const std::vector<std::string> &environment, const std::string &cwd) {
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::unique_ptr<gchar *, FnDeleter<g_strfreev>> envp(g_get_environ());
    for (const std::string &entry : environment) {
        const std::string::size_type equals = entry.find('=');
        envp.reset(g_environ_setenv(envp.release(), entry.substr(0, equals).c_str(),
                                    entry.substr(equals + 1).c_str(), TRUE));
    }
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    Result run;
    if (!g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), argv.data(), envp.get(),
                      G_SPAWN_SEARCH_PATH_FROM_ENVP, nullptr, nullptr, &out, &err,
                      &wait_status, &error)) {
        ADD_FAILURE() << "cannot run " << args[0] << ": " << error->message;
        g_error_free(error);
        return run;
    }
    run.out = out;
    run.err = err;
    g_free(out);
    g_free(err);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return run;
}

Result certstore(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {CERTSTORE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string certstore_folder() {
    const std::string program = CERTSTORE_PROGRAM;
    return program.substr(0, program.rfind('/'));
}

namespace {

// The device-ID marker: a hardware module name with an 18-byte serial.
const unsigned char kMarker[37] = {
    0x30, 0x23, 0x06, 0x0d, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xf0, 0x6d, 0xa6,
    0xf1, 0x25, 0x08, 0x01, 0x04, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
    13, 14, 15, 16, 17, 18};

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, FnDeleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FnDeleter<GENERAL_NAMES_free>>;

ExtensionPtr make_ext(X509 *cert, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    EXPECT_TRUE(ext) << value;
    return ext;
}

void add_ext(X509 *cert, int nid, const std::string &value) {
    if (value.empty()) {
        return;
    }
    ExtensionPtr ext = make_ext(cert, nid, value);
    ASSERT_TRUE(ext);
    ASSERT_EQ(X509_add_ext(cert, ext.get(), -1), 1);
}

void add_alt_names(X509 *cert, const CertRecipe &recipe) {
    if (recipe.alt_names.empty() && !recipe.marker) {
        return;
    }
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!recipe.alt_names.empty()) {
        ExtensionPtr ext = make_ext(cert, NID_subject_alt_name, recipe.alt_names);
        ASSERT_TRUE(ext);
        names.reset(static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(ext.get())));
        ASSERT_TRUE(names);
    }
    if (recipe.marker) {
        if (recipe.alt_names.empty()) {
            GENERAL_NAME *dns = GENERAL_NAME_new();
            ASN1_IA5STRING *host = ASN1_IA5STRING_new();
            ASN1_STRING_set(host, "device.example.net", -1);
            GENERAL_NAME_set0_value(dns, GEN_DNS, host);
            sk_GENERAL_NAME_push(names.get(), dns);
        }
        ASN1_STRING *sequence = ASN1_STRING_new();
        ASN1_STRING_set(sequence, kMarker, sizeof kMarker);
        ASN1_TYPE *value = ASN1_TYPE_new();
        ASN1_TYPE_set(value, V_ASN1_SEQUENCE, sequence);
        GENERAL_NAME *other = GENERAL_NAME_new();
        GENERAL_NAME_set0_othername(other, OBJ_txt2obj("1.3.6.1.5.5.7.8.4", 1), value);
        sk_GENERAL_NAME_push(names.get(), other);
    }
    ASSERT_EQ(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0,
                                X509V3_ADD_DEFAULT),
              1);
}

// Entries are set as UTF8String directly, so that OpenSSL's own length
// limits do not apply and over-long fields can be made.
void set_name(X509_NAME *name, const std::string &o, const std::string &cn) {
    for (const auto &[field, value] : {std::pair<const char *, std::string>{"C", "DE"},
                                       {"O", o}, {"CN", cn}}) {
        ASSERT_EQ(X509_NAME_add_entry_by_txt(
                      name, field, V_ASN1_UTF8STRING,
                      reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0),
                  1)
            << field;
    }
}

}  // namespace

Made make_cert(const CertRecipe &recipe) {
    Made made;
    made.key.reset(recipe.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509 *x = made.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), recipe.serial);
    ASN1_TIME_set_string(X509_getm_notBefore(x), recipe.not_before.c_str());
    ASN1_TIME_set_string(X509_getm_notAfter(x), recipe.not_after.c_str());
    set_name(X509_get_subject_name(x), recipe.o, recipe.cn);
    set_name(X509_get_issuer_name(x), recipe.o, recipe.issuer_cn);
    X509_set_pubkey(x, made.key.get());
    add_ext(x, NID_key_usage, recipe.key_usage);
    add_ext(x, NID_ext_key_usage, recipe.ext_key_usage);
    add_alt_names(x, recipe);
    X509_sign(x, made.key.get(), EVP_sha256());
    std::unique_ptr<BIO, FnDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    made.pem.assign(data, static_cast<std::size_t>(length));
    return made;
}

CertRecipe with_serial(long serial, const std::string &cn) {
    CertRecipe recipe;
    recipe.serial = serial;
    recipe.cn = cn;
    return recipe;
}

std::string time_in_days(long days) {
    const std::time_t at = std::time(nullptr) + days * 24 * 60 * 60;
    struct tm tm {};
    gmtime_r(&at, &tm);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y%m%d%H%M%SZ", &tm);
    return buffer;
}

const std::string kInputs = "/etc/certstore-test";

std::string write_pem(const std::string &name, const std::string &pem) {
    const std::string path = kInputs + "/" + name + ".pem";
    write_file(path, pem);
    return path;
}

std::string cert_file(const std::string &name, const CertRecipe &recipe) {
    return write_pem(name, make_cert(recipe).pem);
}

const std::string kStore = "/etc/certs/mgmt/store";
const std::string kRegistry = "/etc/certs/mgmt/store/certificates.conf";
const std::string kProperties = "/etc/certs/mgmt/conf/properties.conf";

const char *const kKeys[25] = {
    "type", "serial_no", "version", "sign_algorithm", "key", "key_len",
    "key_algorithm", "s_C", "s_ST", "s_L", "s_O", "s_OU", "s_CN", "i_C",
    "i_ST", "i_L", "i_O", "i_OU", "i_CN", "not_before", "not_after",
    "signature", "key_usage", "ext_key_usage", "pem"};

std::map<std::string, std::string> stored_record(const std::string &id) {
    std::vector<GPtrArray *> arrays;
    for (int i = 0; i < 26; ++i) {
        arrays.push_back(g_ptr_array_new_with_free_func(g_free));
    }
    GPtrArray **a = arrays.data();
    std::map<std::string, std::string> record;
    if (cert_util_get_properties(id.c_str(), a[0], a[1], a[2], a[3], a[4], a[5],
                                 a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                                 a[13], a[14], a[15], a[16], a[17], a[18],
                                 a[19], a[20], a[21], a[22], a[23], a[24],
                                 a[25]) == 0) {
        for (int k = 0; k < 25; ++k) {
            record[kKeys[k]] = static_cast<const char *>(g_ptr_array_index(a[k + 1], 0));
        }
    }
    cert_util_clear_error();
    for (GPtrArray *array : arrays) {
        g_ptr_array_unref(array);
    }
    return record;
}

std::string registered(const std::string &id) {
    char *file = cert_util_get_file_from_id(id.c_str());
    std::string out = file != nullptr ? file : "";
    g_free(file);
    cert_util_clear_error();
    return out;
}

void drop_key(const std::string &id, const std::string &key) {
    std::string properties = read_file(kProperties).value();
    const std::string::size_type group = properties.find("[" + id + "]");
    ASSERT_NE(group, std::string::npos);
    const std::string::size_type line = properties.find("\n" + key + "=", group);
    ASSERT_NE(line, std::string::npos);
    properties.erase(line + 1, properties.find('\n', line + 1) - line);
    write_file(kProperties, properties);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    GStrv parts = g_strsplit(text.c_str(), "\n", -1);
    for (GStrv p = parts; *p != nullptr; ++p) {
        if (**p != '\0') {
            out.emplace_back(*p);
        }
    }
    g_strfreev(parts);
    return out;
}

Parser parse_json(const std::string &text) {
    Parser parser(json_parser_new());
    GError *error = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.c_str(), -1, &error)) {
        ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
        g_error_free(error);
    }
    return parser;
}

std::string member(JsonObject *object, const char *name) {
    if (!json_object_has_member(object, name)) {
        return "(absent)";
    }
    if (json_object_get_null_member(object, name)) {
        return "(null)";
    }
    JsonNode *node = json_object_get_member(object, name);
    if (json_node_get_value_type(node) == G_TYPE_BOOLEAN) {
        return json_node_get_boolean(node) ? "true" : "false";
    }
    return json_node_get_string(node) != nullptr ? json_node_get_string(node) : "(not a string)";
}

}  // namespace certtest
