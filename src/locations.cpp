// SPDX-License-Identifier: MIT
// The fixed locations and names of the certificate store.  No configuration
// changes them; every accessor returns the same static string each time.
#include "internal.h"
#include "store_core.h"

using namespace certutil;

CU_API const char *cert_util_get_cert_root_path(void) noexcept { return kCertRootPath; }
CU_API const char *cert_util_get_store_path(void) noexcept { return "/etc/certs/mgmt/store/"; }
CU_API const char *cert_util_get_ca_path(void) noexcept { return "/etc/certs/mgmt/ca/"; }
// The CRL pair is the other way round from the rest: _full is the folder,
// _path the file.  Callers depend on it.
CU_API const char *cert_util_get_global_crl_full(void) noexcept { return "/etc/certs/mgmt/crl/"; }
CU_API const char *cert_util_get_global_crl_path(void) noexcept {
    return "/etc/certs/mgmt/crl/crl.pem";
}
CU_API const char *cert_util_get_cert_conf_full(void) noexcept { return kRegistryPath; }
CU_API const char *cert_util_get_properties_conf_full(void) noexcept { return kPropertiesPath; }
CU_API const char *cert_util_get_cert_set_conf_full(void) noexcept {
    return "/etc/certs/mgmt/conf/certificate_set.conf";
}
CU_API const char *cert_util_get_install_ca_certificates_full(void) noexcept {
    return "/etc/certs/mgmt/store/install_ca_certificates";
}
CU_API const char *cert_util_get_digicert_full(void) noexcept {
    return "/usr/share/ca-certificates/digicert";
}
CU_API const char *cert_util_get_verisign_full(void) noexcept {
    return "/usr/share/ca-certificates/verisign";
}
CU_API const char *cert_util_get_globalsign_full(void) noexcept {
    return "/usr/share/ca-certificates/globalsign";
}
CU_API const char *cert_util_get_entrust_full(void) noexcept {
    return "/usr/share/ca-certificates/entrust";
}
CU_API const char *cert_util_use_cert(void) noexcept { return "mgmt/store"; }
CU_API const char *cert_util_use_ca(void) noexcept { return "mgmt/ca"; }
CU_API const char *cert_util_get_cert_grp(void) noexcept { return kRegistryGroup; }
CU_API const char *cert_util_type_cert(void) noexcept { return kTypeCert; }
CU_API const char *cert_util_type_ca(void) noexcept { return kTypeCa; }
// Decimal 750, not octal.
CU_API int cert_util_get_app_perm(void) noexcept { return 750; }
