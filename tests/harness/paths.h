// SPDX-License-Identifier: MIT
// The store's fixed paths, as the tests, fuzz targets and benchmarks name
// them (written out here, not taken from the library, so that a wrong path
// in the library shows).
#ifndef CERTUTIL_TEST_PATHS_H
#define CERTUTIL_TEST_PATHS_H

#include <string>

namespace certtest {

inline const std::string kCertRoot = "/etc/certs";
inline const std::string kStoreDir = "/etc/certs/mgmt/store";
inline const std::string kConfDir = "/etc/certs/mgmt/conf";
inline const std::string kCaDir = "/etc/certs/mgmt/ca";
inline const std::string kCrlDir = "/etc/certs/mgmt/crl";
inline const std::string kRegistry = "/etc/certs/mgmt/store/certificates.conf";
inline const std::string kProperties = "/etc/certs/mgmt/conf/properties.conf";

}  // namespace certtest

#endif  // CERTUTIL_TEST_PATHS_H
