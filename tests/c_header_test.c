// SPDX-License-Identifier: MIT
/* The public header is plain C11: this program includes it, calls the
 * library through it and checks a few answers. */
#include <cert_util.h>

#include <string.h>

/* The header's key lists expand in plain C too. */
#define KEY_NAME(name) #name,
static const char *const keys[] = {CERT_UTIL_PROPERTY_KEYS(KEY_NAME)};
static const char *const identity[] = {CERT_UTIL_PROPERTY_IDENTITY_KEYS(KEY_NAME)};

int main(void) {
    char *message;

    if (sizeof keys / sizeof keys[0] != 25 || strcmp(keys[24], "pem") != 0 ||
        sizeof identity / sizeof identity[0] != 7 || strcmp(identity[6], "i_CN") != 0)
        return 6;

    if (cert_util_get_app_perm() != 750)
        return 1;
    if (strcmp(cert_util_get_cert_root_path(), "/etc/certs/") != 0)
        return 2;
    if (cert_util_error_code() != CERT_UTIL_OK || cert_util_error_msg() != NULL)
        return 3;
    message = g_strdup("recorded from C");
    cert_util_error_code_msg(CERT_UTIL_ERROR, message);
    if (cert_util_error_code() != CERT_UTIL_ERROR ||
        strcmp(cert_util_error_msg(), "recorded from C") != 0)
        return 4;
    cert_util_clear_error();
    return cert_util_error_msg() == NULL ? 0 : 5;
}
