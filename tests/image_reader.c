/* SPDX-License-Identifier: MIT */
/* A program linked to libcertutil, as a service of the device is: prints
 * every registry entry ("ID FILE") of the store under /etc/certs/, then the
 * "type" and "s_CN" properties and the key engine of the id it is given.
 * Exit status 1 with the library's message on a failure. */
#include "cert_util.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static int fail(void) {
    fprintf(stderr, "image_reader: %s\n",
            cert_util_error_msg() != NULL ? cert_util_error_msg() : "(no message)");
    return 1;
}

int main(int argc, char **argv) {
    GPtrArray *ids = NULL;
    GPtrArray *files = NULL;
    GPtrArray *type = g_ptr_array_new_with_free_func(g_free);
    GPtrArray *cn = g_ptr_array_new_with_free_func(g_free);
    char *engine = NULL;
    guint i;
    int status = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: image_reader ID\n");
        return 2;
    }
    if (cert_util_get_ids_and_file_names(&ids, &files) != 0) {
        status = fail();
        goto out;
    }
    for (i = 0; i < ids->len; ++i) {
        printf("%s %s\n", (const char *)g_ptr_array_index(ids, i),
               (const char *)g_ptr_array_index(files, i));
    }
    if (cert_util_get_properties(argv[1], NULL, type, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                                 NULL, NULL, NULL, NULL, cn, NULL, NULL, NULL, NULL, NULL, NULL,
                                 NULL, NULL, NULL, NULL, NULL, NULL) != 0) {
        status = fail();
        goto out;
    }
    engine = cert_util_get_cert_engine(argv[1]);
    if (engine == NULL) {
        status = fail();
        goto out;
    }
    printf("type %s\ns_CN %s\nengine '%s'\n", (const char *)g_ptr_array_index(type, 0),
           (const char *)g_ptr_array_index(cn, 0), engine);
out:
    free(engine);
    g_ptr_array_unref(type);
    g_ptr_array_unref(cn);
    cert_util_ptr_array_destroy(ids);
    cert_util_ptr_array_destroy(files);
    return status;
}
