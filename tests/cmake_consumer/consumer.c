/* SPDX-License-Identifier: MIT */
/* Calls the library and GLib through what certutil::certutil brings. */
#include <cert_util.h>
#include <string.h>

int main(void) {
    GPtrArray *array = g_ptr_array_new();
    int ok = cert_util_get_app_perm() == 750 && strcmp(cert_util_type_ca(), "ca") == 0;
    cert_util_ptr_array_destroy(array);
    return ok ? 0 : 1;
}
