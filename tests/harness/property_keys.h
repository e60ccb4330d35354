// SPDX-License-Identifier: MIT
// The 25 keys of a property record, in record order, and the seven that make
// a record's identity: written out here, not taken from cert_util.h, so
// that a wrong list in the library shows.  The tests' one copy.
#ifndef CERTUTIL_TEST_PROPERTY_KEYS_H
#define CERTUTIL_TEST_PROPERTY_KEYS_H

#include <array>

namespace certtest {

inline constexpr std::array<const char *, 25> kPropertyKeys = {
    "type",      "serial_no", "version",       "sign_algorithm",
    "key",       "key_len",   "key_algorithm", "s_C",
    "s_ST",      "s_L",       "s_O",           "s_OU",
    "s_CN",      "i_C",       "i_ST",          "i_L",
    "i_O",       "i_OU",      "i_CN",          "not_before",
    "not_after", "signature", "key_usage",     "ext_key_usage",
    "pem",
};

inline constexpr std::array<const char *, 7> kIdentityKeys = {
    "serial_no", "i_C", "i_ST", "i_L", "i_O", "i_OU", "i_CN",
};

}  // namespace certtest

#endif  // CERTUTIL_TEST_PROPERTY_KEYS_H
