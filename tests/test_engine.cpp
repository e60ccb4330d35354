// SPDX-License-Identifier: MIT
// Key engine detection: the device-ID marker in a certificate's
// subjectAltName selects the secure element's engine.
//
// Every certificate here is made at run time (a fresh P-256 key,
// self-signed) with the subjectAltName each case needs; the properties file
// is written by hand so that only the reading side of the library is used.
#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/property_keys.h"

#include "cert_util.h"
#include "fn_deleter.h"

#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- strdup that can be made to fail ----------------------------------------

// While g_failing_answer_copies > 0, a copy of "e4sss" or "" fails (and
// counts down); every other call goes to the C library.
namespace {
int g_failing_answer_copies = 0;
}

extern "C" char *strdup(const char *s) noexcept {
    if (g_failing_answer_copies > 0 && (strcmp(s, "e4sss") == 0 || s[0] == '\0')) {
        --g_failing_answer_copies;
        return nullptr;
    }
    using StrdupFn = char *(*)(const char *);
    static const auto real = reinterpret_cast<StrdupFn>(dlsym(RTLD_NEXT, "strdup"));
    return real(s);
}

// ---- A memory BIO that can be made to fail ------------------------------------

namespace {
bool g_fail_memory_bio = false;  // the next BIO_new_mem_buf fails
}

using BioNewMemBufFn = BIO *(*)(const void *, int);

BioNewMemBufFn real_bio_new_mem_buf() {
    static const auto real = reinterpret_cast<BioNewMemBufFn>(dlsym(RTLD_NEXT, "BIO_new_mem_buf"));
    return real;
}

// A failing call is passed on without data, so that OpenSSL itself refuses
// it and queues its own error.
extern "C" BIO *BIO_new_mem_buf(const void *buf, int len) {
    if (g_fail_memory_bio) {
        g_fail_memory_bio = false;
        return real_bio_new_mem_buf()(nullptr, len);
    }
    return real_bio_new_mem_buf()(buf, len);
}

namespace {

template <auto Fn>
using Release = certutil::FnDeleter<Fn>;

using Answer = std::unique_ptr<char, Release<free>>;
using certtest::X509Ptr;
using BioPtr = std::unique_ptr<BIO, Release<BIO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Release<GENERAL_NAMES_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Release<ASN1_OBJECT_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Release<ASN1_OCTET_STRING_free>>;
using KeyFilePtr = std::unique_ptr<GKeyFile, Release<g_key_file_free>>;
using GCharPtr = std::unique_ptr<gchar, Release<g_free>>;

Answer engine_of(const char *id) { return Answer(cert_util_get_cert_engine(id)); }

// ---- ASN.1 values for otherName entries -------------------------------------

// Type ids: the standard one of a hardwareModuleName and an arbitrary one.
constexpr const char kHardwareModuleNameOid[] = "1.3.6.1.5.5.7.8.4";
constexpr const char kArbitraryOid[] = "1.2.3.4.5";
// hwType of the device-ID certificates, and a neighbour of it.
constexpr const char kDeviceHwType[] = "1.3.6.1.4.1.47213.637093.8.1";
constexpr const char kOtherHwType[] = "1.3.6.1.4.1.47213.637093.8.2";

std::string der_of_object(const char *oid) {
    ObjectPtr object(OBJ_txt2obj(oid, 1));
    if (!object) {
        ADD_FAILURE() << "bad object identifier " << oid;
        return {};
    }
    std::string der(static_cast<size_t>(i2d_ASN1_OBJECT(object.get(), nullptr)), '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_ASN1_OBJECT(object.get(), &out);
    return der;
}

std::string der_of_octets(const std::string &bytes) {
    OctetsPtr octets(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<int>(bytes.size()));
    std::string der(static_cast<size_t>(i2d_ASN1_OCTET_STRING(octets.get(), nullptr)), '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_ASN1_OCTET_STRING(octets.get(), &out);
    return der;
}

// DER of SEQUENCE { hwType OBJECT IDENTIFIER, hwSerialNum OCTET STRING }
// with a serial number of serial_length bytes.
std::string hardware_module_name(const char *hw_type, size_t serial_length, char fill = '\x5a') {
    const std::string content =
        der_of_object(hw_type) + der_of_octets(std::string(serial_length, fill));
    const int length = static_cast<int>(content.size());
    std::string der(static_cast<size_t>(ASN1_object_size(1, length, V_ASN1_SEQUENCE)), '\0');
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    ASN1_put_object(&out, 1, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(out, content.data(), content.size());
    return der;
}

// The marker itself: 37 bytes.
std::string marker(char fill = '\x5a') { return hardware_module_name(kDeviceHwType, 18, fill); }

// ---- Certificates -----------------------------------------------------------

// One entry of a subjectAltName.
struct AltName {
    int kind;              // GEN_DNS or GEN_OTHERNAME
    std::string text;      // DNS: the name; otherName: the type id
    int value_type;        // otherName: ASN.1 type of the value
    std::string contents;  // SEQUENCE: its DER; strings: their contents
};

AltName dns(const char *name) { return {GEN_DNS, name, 0, {}}; }
AltName other_name(const char *type_id, int value_type, std::string contents = {}) {
    return {GEN_OTHERNAME, type_id, value_type, std::move(contents)};
}

GENERAL_NAME *make_general_name(const AltName &alt) {
    GENERAL_NAME *name = GENERAL_NAME_new();
    const auto *bytes = reinterpret_cast<const unsigned char *>(alt.contents.data());
    const int size = static_cast<int>(alt.contents.size());
    if (alt.kind == GEN_DNS) {
        ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
        ASN1_STRING_set(ia5, alt.text.data(), static_cast<int>(alt.text.size()));
        GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
        return name;
    }
    ASN1_TYPE *value = ASN1_TYPE_new();
    static int true_value = 1;
    switch (alt.value_type) {
    case V_ASN1_BOOLEAN:
        ASN1_TYPE_set(value, V_ASN1_BOOLEAN, &true_value);
        break;
    case V_ASN1_NULL:
        ASN1_TYPE_set(value, V_ASN1_NULL, nullptr);
        break;
    default: {  // SEQUENCE (whole DER) or a string type (contents)
        ASN1_STRING *string = ASN1_STRING_type_new(alt.value_type);
        ASN1_STRING_set(string, bytes, size);
        ASN1_TYPE_set(value, alt.value_type, string);
    }
    }
    GENERAL_NAME_set0_othername(name, OBJ_txt2obj(alt.text.c_str(), 1), value);
    return name;
}

// A self-signed certificate in PEM form.  The subjectAltName made of names
// is added san_copies times (0: no subjectAltName).
std::string make_cert_pem(const std::vector<AltName> &names, int san_copies = 1) {
    certtest::NewCert made = certtest::new_cert(4711);
    if (!made.cert) {
        ADD_FAILURE() << "cannot make a certificate";
        return "";
    }
    X509 *cert = made.cert.get();
    X509_NAME *subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("device"), -1, -1, 0);
    X509_set_issuer_name(cert, subject);

    NamesPtr san(sk_GENERAL_NAME_new_null());
    for (const AltName &alt : names) {
        sk_GENERAL_NAME_push(san.get(), make_general_name(alt));
    }
    for (int i = 0; i < san_copies; ++i) {
        EXPECT_EQ(X509_add1_ext_i2d(cert, NID_subject_alt_name, san.get(), 0, X509V3_ADD_APPEND),
                  1);
    }
    const std::string pem = certtest::sign_to_pem(cert, made.key.get());
    EXPECT_NE(pem, "") << "cannot sign a certificate";
    return pem;
}

// ---- The properties file ----------------------------------------------------

using certtest::kPropertyKeys;

struct Record {
    std::string id;  // plain letters, digits, '-', '_', '.': stored as is
    std::string type;
    std::optional<std::string> pem;  // nothing: the record lacks "pem"
};

// Writes the properties file holding exactly these records.
void write_properties(const std::vector<Record> &records) {
    KeyFilePtr key_file(g_key_file_new());
    for (const Record &record : records) {
        for (const char *key : kPropertyKeys) {
            g_key_file_set_string(key_file.get(), record.id.c_str(), key, "");
        }
        g_key_file_set_string(key_file.get(), record.id.c_str(), "type", record.type.c_str());
        if (record.pem) {
            g_key_file_set_string(key_file.get(), record.id.c_str(), "pem", record.pem->c_str());
        } else {
            g_key_file_remove_key(key_file.get(), record.id.c_str(), "pem", nullptr);
        }
    }
    GCharPtr data(g_key_file_to_data(key_file.get(), nullptr, nullptr));
    certtest::write_file(cert_util_get_properties_conf_full(), data.get());
}

void install(const char *id, const char *type, const std::string &pem) {
    write_properties({{id, type, pem}});
}

// What OpenSSL itself reports first when reading a certificate from pem.
std::string openssl_error_reading(const std::string &pem) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.c_str(), -1));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(cert) << "expected no certificate in: " << pem;
    char text[128];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// ---- The marker -------------------------------------------------------------

struct MarkerCase {
    const char *name;
    std::vector<AltName> names;
    int san_copies;
    const char *answer;
};

TEST(CertEngine, AnswerFollowsTheDeviceIdMarkerInTheSubjectAltName) {
    const MarkerCase cases[] = {
        {"marker after DNS names",
         {dns("a.example"), dns("b.example"),
          other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())},
         1,
         "e4sss"},
        {"marker under an arbitrary type id",
         {other_name(kArbitraryOid, V_ASN1_SEQUENCE, marker('\0'))},
         1,
         "e4sss"},
        {"two markers",
         {other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker()),
          other_name(kArbitraryOid, V_ASN1_SEQUENCE, marker('\xff'))},
         1,
         "e4sss"},
        {"marker after values that are skipped",
         {other_name(kArbitraryOid, V_ASN1_BOOLEAN), other_name(kArbitraryOid, V_ASN1_NULL),
          other_name(kArbitraryOid, V_ASN1_UTF8STRING, "serial"),
          other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())},
         1,
         "e4sss"},
        {"serial number of 17 bytes",
         {other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE,
                     hardware_module_name(kDeviceHwType, 17))},
         1,
         ""},
        {"serial number of 19 bytes",
         {other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE,
                     hardware_module_name(kDeviceHwType, 19))},
         1,
         ""},
        {"another hardware type of the same length",
         {other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE,
                     hardware_module_name(kOtherHwType, 18))},
         1,
         ""},
        {"marker bytes inside an OCTET STRING",
         {other_name(kHardwareModuleNameOid, V_ASN1_OCTET_STRING, marker())},
         1,
         ""},
        {"BOOLEAN value", {other_name(kHardwareModuleNameOid, V_ASN1_BOOLEAN)}, 1, ""},
        {"NULL value", {other_name(kHardwareModuleNameOid, V_ASN1_NULL)}, 1, ""},
        {"UTF8String value",
         {other_name(kHardwareModuleNameOid, V_ASN1_UTF8STRING, "device-id")},
         1,
         ""},
        {"DNS names only", {dns("a.example")}, 1, ""},
        {"no subjectAltName", {}, 0, ""},
        {"subjectAltName twice, both with the marker",
         {other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())},
         2,
         ""},
    };
    ASSERT_EQ(marker().size(), 37u);

    for (const MarkerCase &c : cases) {
        SCOPED_TRACE(c.name);
        install("device-1_a.b", "cert", make_cert_pem(c.names, c.san_copies));
        Answer answer = engine_of("device-1_a.b");
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer.get(), c.answer);
    }
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

TEST(CertEngine, TypeOtherThanCertAnswersEmptyWithoutParsing) {
    const std::string marked =
        make_cert_pem({other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())});
    for (const char *type : {"ca", "Cert", "certificate", ""}) {
        for (const std::string &pem : {marked, std::string("no PEM here")}) {
            SCOPED_TRACE(std::string("type '") + type + "', pem " + pem.substr(0, 11));
            install("device", type, pem);
            Answer answer = engine_of("device");
            ASSERT_NE(answer, nullptr);
            EXPECT_STREQ(answer.get(), "");
        }
    }
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

// ---- Failures ---------------------------------------------------------------

TEST(CertEngine, PemWithoutCertificateFailsWithOpenSslsText) {
    const std::string good = make_cert_pem({dns("a.example")});
    const std::string truncated = good.substr(0, good.size() / 2) + "\n-----END CERTIFICATE-----\n";
    const std::string other_block =
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

    for (const std::string &pem :
         {std::string("no PEM here"), std::string(), truncated, other_block}) {
        SCOPED_TRACE(pem);
        cert_util_clear_error();
        certtest::clear_logs();
        const std::string expected =
            "Could not create X509 certificate from PEM: " + openssl_error_reading(pem);
        install("device", "cert", pem);

        EXPECT_EQ(engine_of("device"), nullptr);
        EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
        EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
        EXPECT_THAT(certtest::warnings(), ElementsAre(expected));
        ERR_clear_error();
    }
    // OpenSSL's own wording, not just any text.
    EXPECT_THAT(openssl_error_reading("no PEM here"), ::testing::HasSubstr("no start line"));
}

// An error that the caller (or an earlier failure) left in this thread's
// OpenSSL error queue is not reported as this call's, and the call leaves
// nothing queued behind it.
TEST(CertEngine, EachReportCarriesItsOwnOpenSslError) {
    // A truncated certificate queues more than one error.
    const std::string good = make_cert_pem({dns("a.example")});
    const std::string pem =
        good.substr(0, good.find('\n', good.size() / 2) + 1) + "-----END CERTIFICATE-----\n";
    const std::string expected =
        "Could not create X509 certificate from PEM: " + openssl_error_reading(pem);
    install("device", "cert", pem);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        cert_util_clear_error();
        certtest::clear_logs();
        // A stale error of another kind: a memory BIO without data.
        EXPECT_EQ(real_bio_new_mem_buf()(nullptr, -1), nullptr);
        ASSERT_NE(ERR_peek_error(), 0ul);
        EXPECT_EQ(engine_of("device"), nullptr);
        EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
        EXPECT_THAT(certtest::warnings(), ElementsAre(expected));
        EXPECT_EQ(ERR_peek_error(), 0ul) << "left queued";
    }
    ERR_clear_error();
}

TEST(CertEngine, MemoryBioFailureIsReportedWithOpenSslsText) {
    install("device", "cert", make_cert_pem({dns("a.example")}));
    ERR_clear_error();
    EXPECT_EQ(real_bio_new_mem_buf()(nullptr, -1), nullptr);
    char text[128];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    const std::string expected = std::string("Could not create BIO with PEM data: ") + text;

    g_fail_memory_bio = true;
    EXPECT_EQ(engine_of("device"), nullptr);
    EXPECT_FALSE(g_fail_memory_bio) << "the PEM text was never wrapped";
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(), expected.c_str());
    EXPECT_THAT(certtest::warnings(), ElementsAre(expected));
    ERR_clear_error();
}

TEST(CertEngine, UnreadablePropertiesAnswerNullWithTheReadersReport) {
    const std::string pem =
        make_cert_pem({other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())});

    write_properties({{"other", "cert", pem}});
    EXPECT_EQ(engine_of("device"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_STREQ(cert_util_error_msg(), "Unknown certificate id 'device'");

    cert_util_clear_error();
    write_properties({{"device", "cert", std::nullopt}});
    EXPECT_EQ(engine_of("device"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_ERROR);
    EXPECT_THAT(cert_util_error_msg(),
                ::testing::StartsWith("Failed to read value from key 'pem' of group 'device': "));

    // No properties file: the lock cannot be taken, which is only logged.
    cert_util_clear_error();
    certtest::wipe_store();
    EXPECT_EQ(engine_of("device"), nullptr);
    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
}

TEST(CertEngine, NullIdIsOnlyAPreconditionReport) {
    char *earlier = g_strdup("earlier failure");
    cert_util_error_code_msg(CERT_UTIL_ERROR, earlier);

    EXPECT_EQ(engine_of(nullptr), nullptr);
    EXPECT_THAT(certtest::criticals(),
                ElementsAre("cert_util_get_cert_engine: assertion 'id != NULL' failed"));
    EXPECT_THAT(certtest::warnings(), IsEmpty());
    EXPECT_EQ(cert_util_error_msg(), earlier);
}

TEST(CertEngine, FailedCopyOfTheEngineFallsBackToEmptyThenNull) {
    install("device", "cert",
            make_cert_pem({other_name(kHardwareModuleNameOid, V_ASN1_SEQUENCE, marker())}));

    g_failing_answer_copies = 1;  // "e4sss" fails, "" does not
    Answer answer = engine_of("device");
    EXPECT_EQ(g_failing_answer_copies, 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer.get(), "");

    g_failing_answer_copies = 2;  // both fail
    EXPECT_EQ(engine_of("device"), nullptr);
    EXPECT_EQ(g_failing_answer_copies, 0);
    g_failing_answer_copies = 0;

    EXPECT_EQ(cert_util_error_code(), CERT_UTIL_OK);
    EXPECT_THAT(certtest::warnings(), IsEmpty());
}

}  // namespace
