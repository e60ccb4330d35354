// SPDX-License-Identifier: MIT
/*
 * cert_util.h - the shared view of the device's certificate store.
 *
 * The store lives under "/etc/certs/": a registry of installed certificate
 * ids and their files ("/etc/certs/mgmt/store/certificates.conf"), a
 * properties file with 25 properties per certificate
 * ("/etc/certs/mgmt/conf/properties.conf"), and the CA and CRL folders.
 *
 * Results.  Operations that succeed or fail return 0 (success) or 1
 * (failure).  Yes-or-no tests return 1 or 0.  Operations that answer a
 * string return a new string, or NULL on failure.
 *
 * Error state.  The first failure since the caller last called
 * cert_util_clear_error() is kept, process-wide, with its code and message:
 * read them with cert_util_error_code() and cert_util_error_msg().  Later
 * failures are only logged.  The code is CERT_UTIL_ERROR for ordinary
 * failures, CERT_UTIL_UNKNOWN_REFERENCE for an id without a registry entry
 * and CERT_UTIL_ALREADY_INSTALLED for a certificate that is stored already;
 * it is never an operation's result.  Every failure is logged with g_log()
 * at warning level.  A NULL pointer argument is reported as a GLib
 * precondition warning (a "critical") and records nothing.
 *
 * Ownership.  Strings returned by the library are released with g_free(),
 * except the answer of cert_util_get_cert_engine(), which is released with
 * free().  Arrays created by cert_util_get_ids_and_file_names() are released
 * with cert_util_ptr_array_destroy().  Arrays passed to
 * cert_util_get_properties() stay the caller's and are only appended to.
 * The fixed locations and names are static: never free them.
 *
 * Service lock.  Storing and reading properties hold an exclusive flock()
 * lock on the properties file, taken with up to 32 attempts one second
 * apart.  Other programs may take the same lock with cert_util_lock().  A
 * caller that holds it cannot store, read or ask for a key engine until it
 * has released it: the attempt fails after about 32 seconds.
 */
#ifndef CERT_UTIL_H
#define CERT_UTIL_H

#include <glib.h>
#include <stdio.h>
#include <sys/types.h>

/* The functions never throw; C++ callers see them as noexcept. */
#if defined(__cplusplus)
#define CERT_UTIL_NOEXCEPT noexcept
#else
#define CERT_UTIL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the error state. */
#define CERT_UTIL_OK 0
#define CERT_UTIL_ERROR 1
#define CERT_UTIL_UNKNOWN_REFERENCE 4
#define CERT_UTIL_ALREADY_INSTALLED 8

/* ---- Error state ------------------------------------------------------ */

/* Forgets the recorded error and releases its message. */
void cert_util_clear_error(void) CERT_UTIL_NOEXCEPT;
/* Records err_code with err_msg, replacing any recorded error.  Takes
 * ownership of err_msg (from the GLib allocator) unless err_code is
 * CERT_UTIL_OK or err_msg is NULL. */
void cert_util_error_code_msg(int err_code, char *err_msg) CERT_UTIL_NOEXCEPT;
/* The recorded code; CERT_UTIL_OK when nothing is recorded. */
int cert_util_error_code(void) CERT_UTIL_NOEXCEPT;
/* The recorded message, owned by the error state (do not free); valid until
 * the next clear or record.  NULL when nothing is recorded. */
const char *cert_util_error_msg(void) CERT_UTIL_NOEXCEPT;

/* ---- Fixed locations and names (static strings, never freed) ---------- */

const char *cert_util_get_cert_root_path(void) CERT_UTIL_NOEXCEPT; /* "/etc/certs/" */
const char *cert_util_get_store_path(void) CERT_UTIL_NOEXCEPT; /* store folder */
const char *cert_util_get_ca_path(void) CERT_UTIL_NOEXCEPT; /* CA folder */
const char *cert_util_get_global_crl_full(void) CERT_UTIL_NOEXCEPT; /* CRL folder */
const char *cert_util_get_global_crl_path(void) CERT_UTIL_NOEXCEPT; /* CRL file */
const char *cert_util_get_cert_conf_full(void) CERT_UTIL_NOEXCEPT; /* the registry */
const char *cert_util_get_properties_conf_full(void) CERT_UTIL_NOEXCEPT; /* properties file */
const char *cert_util_get_cert_set_conf_full(void) CERT_UTIL_NOEXCEPT; /* certificate sets */
const char *cert_util_get_install_ca_certificates_full(void) CERT_UTIL_NOEXCEPT; /* a file of the store folder */
const char *cert_util_get_digicert_full(void) CERT_UTIL_NOEXCEPT; /* a CA path */
const char *cert_util_get_verisign_full(void) CERT_UTIL_NOEXCEPT; /* a CA path */
const char *cert_util_get_globalsign_full(void) CERT_UTIL_NOEXCEPT; /* a CA path */
const char *cert_util_get_entrust_full(void) CERT_UTIL_NOEXCEPT; /* a CA path */
const char *cert_util_use_cert(void) CERT_UTIL_NOEXCEPT; /* "mgmt/store" */
const char *cert_util_use_ca(void) CERT_UTIL_NOEXCEPT; /* "mgmt/ca" */
const char *cert_util_get_cert_grp(void) CERT_UTIL_NOEXCEPT; /* "Certificates" */
const char *cert_util_type_cert(void) CERT_UTIL_NOEXCEPT; /* "cert" */
const char *cert_util_type_ca(void) CERT_UTIL_NOEXCEPT; /* "ca" */
int cert_util_get_app_perm(void) CERT_UTIL_NOEXCEPT; /* 750, decimal */

/* ---- Service lock ----------------------------------------------------- */

/* Takes the exclusive lock on the existing file at path (32 attempts, one
 * second apart).  0: held, *fd holds its descriptor; 1: failure, *fd
 * unchanged.  Failures are only logged. */
int cert_util_lock(int *fd, const char *path) CERT_UTIL_NOEXCEPT;
/* Releases the lock of fd and closes fd. */
void cert_util_unlock(int fd) CERT_UTIL_NOEXCEPT;

/* ---- Certificate registry --------------------------------------------- */

/* Lists the registry into two new parallel arrays of ids and file names.
 * 0 or 1; after the NULL checks the arrays exist on every path and are the
 * caller's: release each with cert_util_ptr_array_destroy(). */
int cert_util_get_ids_and_file_names(GPtrArray **id, GPtrArray **file) CERT_UTIL_NOEXCEPT;
/* Frees every element with g_free(), then the array.  Returns NULL. */
GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) CERT_UTIL_NOEXCEPT;
/* Sets the registry entry of id to file_name (the registry must exist).
 * 0 or 1. */
int cert_util_add_cert_to_cnf(const char *id, const char *file_name) CERT_UTIL_NOEXCEPT;
/* Removes the registry entry of id.  0 or 1. */
int cert_util_remove_cert_from_cnf(const char *id) CERT_UTIL_NOEXCEPT;
/* The file name registered for id, released with g_free(); NULL on failure
 * (CERT_UTIL_UNKNOWN_REFERENCE when id has no entry). */
char *cert_util_get_file_from_id(const char *id) CERT_UTIL_NOEXCEPT;
/* 1 if two of the count records (each stride bytes, starting with a
 * const char * id) carry the same non-NULL id, else 0. */
int cert_util_id_once_per_op(const void *records, int count, int stride) CERT_UTIL_NOEXCEPT;
/* 1 if id is one of the reserved device-ID references, else 0. */
int cert_util_is_reserved_id(const char *id) CERT_UTIL_NOEXCEPT;

/* ---- Certificate properties ------------------------------------------- */

/* Stores the 25 property values of id (NULL values are stored as "") under
 * the service lock.  0 or 1 (CERT_UTIL_ALREADY_INSTALLED when a stored
 * record has the same serial number and issuer). */
int cert_util_set_properties(const char *id, const char *type,
                             const char *serial_no, const char *version,
                             const char *sign_algorithm, const char *key,
                             const char *key_len, const char *key_algorithm,
                             const char *s_C, const char *s_ST,
                             const char *s_L, const char *s_O,
                             const char *s_OU, const char *s_CN,
                             const char *i_C, const char *i_ST,
                             const char *i_L, const char *i_O,
                             const char *i_OU, const char *i_CN,
                             const char *not_before, const char *not_after,
                             const char *signature, const char *key_usage,
                             const char *ext_key_usage, const char *pem) CERT_UTIL_NOEXCEPT;
/* Removes the record of id (takes no lock).  0 or 1. */
int cert_util_remove_cert_from_properties(const char *id) CERT_UTIL_NOEXCEPT;
/* Appends the record of id, or of every certificate when id is NULL, to the
 * caller's arrays (any may be NULL: not wanted).  Appended strings are the
 * caller's, released with g_free().  0 or 1. */
int cert_util_get_properties(const char *id, GPtrArray *ids,
                             GPtrArray *type, GPtrArray *serial_no,
                             GPtrArray *version, GPtrArray *sign_algorithm,
                             GPtrArray *key, GPtrArray *key_len,
                             GPtrArray *key_algorithm, GPtrArray *s_C,
                             GPtrArray *s_ST, GPtrArray *s_L, GPtrArray *s_O,
                             GPtrArray *s_OU, GPtrArray *s_CN, GPtrArray *i_C,
                             GPtrArray *i_ST, GPtrArray *i_L, GPtrArray *i_O,
                             GPtrArray *i_OU, GPtrArray *i_CN,
                             GPtrArray *not_before, GPtrArray *not_after,
                             GPtrArray *signature, GPtrArray *key_usage,
                             GPtrArray *ext_key_usage, GPtrArray *pem) CERT_UTIL_NOEXCEPT;

/* ---- Key engine ------------------------------------------------------- */

/* "e4sss" when the installed certificate's key lives in the secure element,
 * "" otherwise; NULL on failure.  Released with free(), not g_free(). */
char *cert_util_get_cert_engine(const char *id) CERT_UTIL_NOEXCEPT;

/* ---- Filesystem helpers ----------------------------------------------- */

/* Gives the open file the owner usr, the group grp and the mode.  0 or 1;
 * the mode is left alone when ownership fails. */
int cert_util_set_own_mode(FILE *file, const char *usr, const char *grp,
                           mode_t mode) CERT_UTIL_NOEXCEPT;
/* Target directories.  path is relative to "/etc/certs/" and holds no ".."
 * component; anything else is refused.  A target folder may be handed to
 * an application's user, so a path is never trusted as a string: it is
 * resolved one component at a time, and a symbolic link on the way (the
 * last component included) is followed only when root owns it.  Its
 * target is resolved by the same rule: a relative one from the link's
 * folder, an absolute one from "/".  A link owned by anyone else is
 * refused: logged and recorded (code 1), nothing changed. */

/* Creates "/etc/certs/" + path with missing parents (0755 less umask) and
 * gives it owner and group.  0 or 1. */
int cert_util_add_target_dir(const char *path, uid_t owner, gid_t group) CERT_UTIL_NOEXCEPT;
/* 1 if "/etc/certs/" + path is a directory (root's links followed), else 0. */
int cert_util_target_dir_exists(const char *path) CERT_UTIL_NOEXCEPT;
/* Reads the owner of "/etc/certs/" + path into *user and *group: 0; or 1,
 * with *user and *group left alone. */
int cert_util_target_dir_get_owner(const char *path, uid_t *user,
                                   gid_t *group) CERT_UTIL_NOEXCEPT;
/* Removes the empty directory "/etc/certs/" + path and up to three parents
 * that it leaves empty.  0 or 1. */
int cert_util_rm_target_dir(const char *path) CERT_UTIL_NOEXCEPT;

/* ---- Text helpers ----------------------------------------------------- */

/* 0 if every given subject field (state, locality, organization, unit,
 * common name; NULL: absent) is within its length limit, else 1. */
int cert_util_validate_dn(const char *st, const char *l, const char *o,
                          const char *ou, const char *cn) CERT_UTIL_NOEXCEPT;
/* The body between the first begin marker and the first end marker found
 * from the begin marker's start, without spaces and line feeds ("" when the
 * end does not come after the begin marker), released with g_free(); NULL
 * if a marker is missing. */
char *cert_util_remove_pem_headers(const char *contents, const char *begin,
                                   const char *end) CERT_UTIL_NOEXCEPT;
/* A copy of contents without every occurrence of c, released with
 * g_free(). */
char *cert_util_remove_character(const char *contents, char c) CERT_UTIL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CERT_UTIL_H */
