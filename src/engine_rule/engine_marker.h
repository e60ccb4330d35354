// SPDX-License-Identifier: MIT
// The rule that tells from a certificate whether its private key lives in
// the device's secure element.  Built once as an object library and linked
// into the shared library (the key engine query) and into certstore, which
// applies it to records it has read itself.  Nothing here is exported.
#ifndef CERTUTIL_ENGINE_MARKER_H
#define CERTUTIL_ENGINE_MARKER_H

#include <openssl/x509.h>

namespace certutil {

// Engine of the device's secure element.
inline constexpr const char kSecureElementEngine[] = "e4sss";

// True if an otherName entry of the certificate's one subjectAltName carries
// the device-ID marker.  No subjectAltName, more than one, or one that does
// not decode: false.
bool has_device_id_marker(X509 *cert) noexcept;

}  // namespace certutil

#endif  // CERTUTIL_ENGINE_MARKER_H
