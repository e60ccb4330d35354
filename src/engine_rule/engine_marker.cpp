// SPDX-License-Identifier: MIT
// The device-ID marker in a certificate's subjectAltName.
#include "engine_marker.h"

#include "fn_deleter.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <string.h>

namespace certutil {
namespace {

// The device-ID marker is an otherName value shaped like a
// hardwareModuleName: SEQUENCE { hwType OID 1.3.6.1.4.1.47213.637093.8.1,
// hwSerialNum OCTET STRING of 18 bytes }.  Its whole DER encoding is
// kMarkerLength bytes and starts with kMarkerPrefix; the serial number
// itself is not compared.
constexpr unsigned char kMarkerPrefix[] = {
    0x30, 0x23,                                            // SEQUENCE, 35
    0x06, 0x0d,                                            // OID, 13
    0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xf0, 0x6d, 0xa6,  //
    0xf1, 0x25, 0x08, 0x01,                                //
    0x04, 0x12,                                            // OCTET STRING, 18
};
constexpr int kMarkerLength = 37;

// True if the otherName entry carries the device-ID marker.  Only a SEQUENCE
// value is looked into; for it the string holds the whole DER encoding.
bool is_device_id_marker(const OTHERNAME *other_name) noexcept {
    const ASN1_TYPE *value = other_name != nullptr ? other_name->value : nullptr;
    if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) {
        return false;
    }
    const ASN1_STRING *encoding = value->value.sequence;
    return encoding != nullptr && ASN1_STRING_type(encoding) == V_ASN1_SEQUENCE &&
           ASN1_STRING_length(encoding) == kMarkerLength &&
           memcmp(ASN1_STRING_get0_data(encoding), kMarkerPrefix, sizeof kMarkerPrefix) == 0;
}

}  // namespace

bool has_device_id_marker(X509 *cert) noexcept {
    GeneralNamesPtr names(static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        return false;
    }
    const int count = sk_GENERAL_NAME_num(names.get());
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name != nullptr && name->type == GEN_OTHERNAME &&
            is_device_id_marker(name->d.otherName)) {
            return true;
        }
    }
    return false;
}

}  // namespace certutil
