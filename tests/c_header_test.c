// SPDX-License-Identifier: MIT
/* The public header is plain C11: this program includes it, calls the
 * library through it and checks a few answers. */
#include <cert_util.h>

#include <string.h>

int main(void)
{
    char *message;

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
