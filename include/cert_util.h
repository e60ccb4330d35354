// SPDX-License-Identifier: MIT
/**
 * \file cert_util.h
 * \brief The shared view of the device's certificate store.
 *
 * The store lives under "/etc/certs/": a registry of installed certificate
 * ids and their files ("/etc/certs/mgmt/store/certificates.conf"), a
 * properties file with 25 properties per certificate
 * ("/etc/certs/mgmt/conf/properties.conf"), and the CA and CRL folders.
 *
 * \par Results
 * Operations that succeed or fail return 0 (success) or 1 (failure).
 * Yes-or-no tests return 1 or 0.  Operations that answer a string return a
 * new string, or NULL on failure.
 *
 * \par Error state
 * The first failure since the caller last called cert_util_clear_error() is
 * kept, process-wide, with its code and message: read them with
 * cert_util_error_code() and cert_util_error_msg().  Later failures are only
 * logged.  The code is #CERT_UTIL_ERROR for ordinary failures,
 * #CERT_UTIL_UNKNOWN_REFERENCE for an id without a registry entry and
 * #CERT_UTIL_ALREADY_INSTALLED for a certificate that is stored already; it
 * is never an operation's result.  Every failure is logged with g_log() at
 * warning level.  A NULL pointer argument is reported as a GLib precondition
 * warning (a "critical") and records nothing.
 *
 * \par Ownership
 * Strings returned by the library are released with g_free(), except the
 * answer of cert_util_get_cert_engine(), which is released with free().
 * Arrays created by cert_util_get_ids_and_file_names() are released with
 * cert_util_ptr_array_destroy().  Arrays passed to cert_util_get_properties()
 * stay the caller's and are only appended to.  The fixed locations and names
 * are static: never free them.
 *
 * \par Service lock
 * Storing and reading properties hold an exclusive flock() lock on the
 * properties file, taken with up to 32 attempts one second apart.  Other
 * programs may take the same lock with cert_util_lock().  A caller that
 * holds it cannot store, read or ask for a key engine until it has released
 * it: the attempt fails after about 32 seconds.
 *
 * \par Reserved ids
 * The three certificate references of the device-ID certificates are
 * reserved; cert_util_is_reserved_id() tells them, byte for byte (case and
 * spaces count):
 *   - "Orlo device ID ECC-P256 (802.1AR)"
 *   - "Orlo device ID RSA-2048 (802.1AR)"
 *   - "Orlo device ID RSA-4096 (802.1AR)"
 */
#ifndef CERT_UTIL_H
#define CERT_UTIL_H

#include <glib.h>
#include <stdio.h>
#include <sys/types.h>

/**
 * \brief Marks every function of the library: it never throws, and C++
 * callers see it as noexcept.  Empty in C.
 */
#if defined(__cplusplus)
#define CERT_UTIL_NOEXCEPT noexcept
#else
#define CERT_UTIL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \defgroup codes Error codes
 * \brief Codes of the error state (cert_util_error_code()); never an
 * operation's result.
 * @{
 */
/** Nothing is recorded. */
#define CERT_UTIL_OK 0
/** Every failure but the two below. */
#define CERT_UTIL_ERROR 1
/** An id without a registry entry ("Unknown certificate reference '%s'"). */
#define CERT_UTIL_UNKNOWN_REFERENCE 4
/** A certificate whose serial number and issuer are those of a stored one
 * ("This certificate is already installed"). */
#define CERT_UTIL_ALREADY_INSTALLED 8
/** @} */

/* ---- Error state ------------------------------------------------------ */

/**
 * \defgroup error_state Error state
 * \brief The first failure since the last clear, kept process-wide.
 * @{
 */

/** \brief Forgets the recorded error and releases its message. */
void cert_util_clear_error(void) CERT_UTIL_NOEXCEPT;
/**
 * \brief Records err_code with err_msg, replacing any recorded error.
 *
 * Takes ownership of err_msg (from the GLib allocator) unless err_code is
 * #CERT_UTIL_OK or err_msg is NULL.
 * \param err_code the code to record; not #CERT_UTIL_OK
 * \param err_msg the message, allocated with the GLib allocator
 */
void cert_util_error_code_msg(int err_code, char *err_msg) CERT_UTIL_NOEXCEPT;
/** \return The recorded code; #CERT_UTIL_OK when nothing is recorded. */
int cert_util_error_code(void) CERT_UTIL_NOEXCEPT;
/**
 * \return The recorded message, owned by the error state (do not free);
 * valid until the next clear or record.  NULL when nothing is recorded.
 */
const char *cert_util_error_msg(void) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Fixed locations and names (static strings, never freed) ---------- */

/**
 * \defgroup locations Fixed locations and names
 * \brief The store's layout: static strings, never freed.
 * @{
 */

/** \return "/etc/certs/": the certificate root */
const char *cert_util_get_cert_root_path(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/store/": the store folder */
const char *cert_util_get_store_path(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/ca/": the CA folder */
const char *cert_util_get_ca_path(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/crl/": the CRL folder */
const char *cert_util_get_global_crl_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/crl/crl.pem": the CRL file */
const char *cert_util_get_global_crl_path(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/store/certificates.conf": the registry */
const char *cert_util_get_cert_conf_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/conf/properties.conf": the properties file */
const char *cert_util_get_properties_conf_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/etc/certs/mgmt/conf/certificate_set.conf": certificate sets */
const char *cert_util_get_cert_set_conf_full(void) CERT_UTIL_NOEXCEPT;
/**
 * \return "/etc/certs/mgmt/store/install_ca_certificates": a file of the
 * store folder
 */
const char *cert_util_get_install_ca_certificates_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/usr/share/ca-certificates/digicert": a CA path */
const char *cert_util_get_digicert_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/usr/share/ca-certificates/verisign": a CA path */
const char *cert_util_get_verisign_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/usr/share/ca-certificates/globalsign": a CA path */
const char *cert_util_get_globalsign_full(void) CERT_UTIL_NOEXCEPT;
/** \return "/usr/share/ca-certificates/entrust": a CA path */
const char *cert_util_get_entrust_full(void) CERT_UTIL_NOEXCEPT;
/** \return "mgmt/store": the store folder relative to the root */
const char *cert_util_use_cert(void) CERT_UTIL_NOEXCEPT;
/** \return "mgmt/ca": the CA folder relative to the root */
const char *cert_util_use_ca(void) CERT_UTIL_NOEXCEPT;
/** \return "Certificates": the registry's group */
const char *cert_util_get_cert_grp(void) CERT_UTIL_NOEXCEPT;
/** \return "cert": the type of a certificate */
const char *cert_util_type_cert(void) CERT_UTIL_NOEXCEPT;
/** \return "ca": the type of a CA certificate */
const char *cert_util_type_ca(void) CERT_UTIL_NOEXCEPT;
/** \return 750, decimal (not the octal 0750) */
int cert_util_get_app_perm(void) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Service lock ----------------------------------------------------- */

/**
 * \defgroup service_lock Service lock
 * \brief The exclusive flock() lock that storing and reading properties
 * hold on the properties file.
 * @{
 */

/**
 * \brief Takes the exclusive lock on the existing file at path (32 attempts,
 * one second apart).
 *
 * Failures are only logged.
 * \param fd receives the lock's descriptor when it is held
 * \param path the file to lock
 * \return 0: held, *fd holds its descriptor; 1: failure, *fd unchanged.
 */
int cert_util_lock(int *fd, const char *path) CERT_UTIL_NOEXCEPT;
/**
 * \brief Releases the lock of fd and closes fd.
 * \param fd a descriptor from cert_util_lock()
 */
void cert_util_unlock(int fd) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Certificate registry --------------------------------------------- */

/**
 * \defgroup registry Certificate registry
 * \brief Which certificate ids are installed, and in which file.
 * @{
 */

/**
 * \brief Lists the registry into two new parallel arrays of ids and file
 * names.
 *
 * After the NULL checks the arrays exist on every path and are the
 * caller's: release each with cert_util_ptr_array_destroy().
 * \param id receives the array of ids
 * \param file receives the array of file names
 * \return 0 or 1.
 */
int cert_util_get_ids_and_file_names(GPtrArray **id, GPtrArray **file) CERT_UTIL_NOEXCEPT;
/**
 * \brief Frees every element with g_free(), then the array.
 * \param array the array to release; may be NULL
 * \return NULL.
 */
GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) CERT_UTIL_NOEXCEPT;
/**
 * \brief Sets the registry entry of id to file_name (the registry must
 * exist).  A file name that would not read back as given (not UTF-8, or a
 * leading form feed) is refused.
 * \param id the certificate id
 * \param file_name the name of the file that holds its certificate
 * \return 0 or 1.
 */
int cert_util_add_cert_to_cnf(const char *id, const char *file_name) CERT_UTIL_NOEXCEPT;
/**
 * \brief Removes the registry entry of id, every line of it where the
 * registry names the id more than once.
 * \param id the certificate id
 * \return 0 or 1.
 */
int cert_util_remove_cert_from_cnf(const char *id) CERT_UTIL_NOEXCEPT;
/**
 * \brief The file name registered for id.
 * \param id the certificate id
 * \return The file name, released with g_free(); NULL on failure
 * (#CERT_UTIL_UNKNOWN_REFERENCE when id has no entry).
 */
char *cert_util_get_file_from_id(const char *id) CERT_UTIL_NOEXCEPT;
/**
 * \brief Tells whether two of the count records carry the same non-NULL id.
 * \param records count records, each stride bytes, starting with a
 * const char * id
 * \param count the number of records
 * \param stride the size of one record in bytes
 * \return 1 if two records carry the same non-NULL id, else 0.
 */
int cert_util_id_once_per_op(const void *records, int count, int stride) CERT_UTIL_NOEXCEPT;
/**
 * \brief Tells whether id is one of the reserved device-ID references (see
 * the list at the top of this header).
 * \param id the certificate id
 * \return 1 if id is reserved, else 0.
 */
int cert_util_is_reserved_id(const char *id) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Certificate properties ------------------------------------------- */

/**
 * \defgroup properties Certificate properties
 * \brief The 25 properties of every installed certificate.
 * @{
 */

/**
 * \brief The 25 keys of a property record, in record order.
 *
 * The order of the values of cert_util_set_properties() and of the arrays
 * of cert_util_get_properties(), whose parameters carry the same names.
 * X(name) is expanded once per key; \#name is the key as stored in the
 * properties file: \code #define NAME(k) #k, \endcode gives the 25 strings.
 * \param X a macro of one argument, the key's name
 */
/* clang-format off */
#define CERT_UTIL_PROPERTY_KEYS(X)                                          \
    X(type) X(serial_no) X(version) X(sign_algorithm) X(key) X(key_len)    \
    X(key_algorithm) X(s_C) X(s_ST) X(s_L) X(s_O) X(s_OU) X(s_CN) X(i_C)   \
    X(i_ST) X(i_L) X(i_O) X(i_OU) X(i_CN) X(not_before) X(not_after)       \
    X(signature) X(key_usage) X(ext_key_usage) X(pem)
/* clang-format on */

/**
 * \brief The identity of a record, in the order in which a store compares
 * it: the serial number, then the six issuer values.
 *
 * Two records with equal identity are the same certificate.
 * \param X a macro of one argument, the key's name
 */
#define CERT_UTIL_PROPERTY_IDENTITY_KEYS(X) \
    X(serial_no) X(i_C) X(i_ST) X(i_L) X(i_O) X(i_OU) X(i_CN)

/**
 * \brief Stores the 25 property values of id (NULL values are stored as "")
 * under the service lock.  A value that would not read back as given (not
 * UTF-8, or a leading form feed) is refused with a message naming its key.
 * \param id the certificate id
 * \param type,serial_no,version,sign_algorithm,key,key_len,key_algorithm
 * the certificate's type, serial number, version and algorithms and key
 * \param s_C,s_ST,s_L,s_O,s_OU,s_CN the subject's attributes
 * \param i_C,i_ST,i_L,i_O,i_OU,i_CN the issuer's attributes
 * \param not_before,not_after the validity period
 * \param signature,key_usage,ext_key_usage the signature and the usages
 * \param pem the certificate in PEM form
 * \return 0 or 1 (#CERT_UTIL_ALREADY_INSTALLED when a stored record has the
 * same serial number and issuer).
 */
int cert_util_set_properties(const char *id, const char *type, const char *serial_no,
                             const char *version, const char *sign_algorithm, const char *key,
                             const char *key_len, const char *key_algorithm, const char *s_C,
                             const char *s_ST, const char *s_L, const char *s_O, const char *s_OU,
                             const char *s_CN, const char *i_C, const char *i_ST, const char *i_L,
                             const char *i_O, const char *i_OU, const char *i_CN,
                             const char *not_before, const char *not_after, const char *signature,
                             const char *key_usage, const char *ext_key_usage,
                             const char *pem) CERT_UTIL_NOEXCEPT;
/**
 * \brief Removes the record of id (takes no lock).
 * \param id the certificate id
 * \return 0 or 1.
 */
int cert_util_remove_cert_from_properties(const char *id) CERT_UTIL_NOEXCEPT;
/**
 * \brief Appends the record of id, or of every certificate when id is NULL,
 * to the caller's arrays (any may be NULL: not wanted).
 *
 * Appended strings are the caller's, released with g_free().
 * \param id the certificate id, or NULL for every certificate
 * \param ids receives the id of each record
 * \param type,serial_no,version,sign_algorithm,key,key_len,key_algorithm
 * receive the type, serial number, version, algorithms and key
 * \param s_C,s_ST,s_L,s_O,s_OU,s_CN receive the subject's attributes
 * \param i_C,i_ST,i_L,i_O,i_OU,i_CN receive the issuer's attributes
 * \param not_before,not_after receive the validity period
 * \param signature,key_usage,ext_key_usage receive the signature and the
 * usages
 * \param pem receives the certificate in PEM form
 * \return 0 or 1.
 */
int cert_util_get_properties(const char *id, GPtrArray *ids, GPtrArray *type, GPtrArray *serial_no,
                             GPtrArray *version, GPtrArray *sign_algorithm, GPtrArray *key,
                             GPtrArray *key_len, GPtrArray *key_algorithm, GPtrArray *s_C,
                             GPtrArray *s_ST, GPtrArray *s_L, GPtrArray *s_O, GPtrArray *s_OU,
                             GPtrArray *s_CN, GPtrArray *i_C, GPtrArray *i_ST, GPtrArray *i_L,
                             GPtrArray *i_O, GPtrArray *i_OU, GPtrArray *i_CN,
                             GPtrArray *not_before, GPtrArray *not_after, GPtrArray *signature,
                             GPtrArray *key_usage, GPtrArray *ext_key_usage,
                             GPtrArray *pem) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Key engine ------------------------------------------------------- */

/**
 * \defgroup key_engine Key engine
 * \brief Whether a certificate's key lives in the secure element.
 * @{
 */

/**
 * \brief The OpenSSL engine that holds the key of the installed certificate
 * id.
 * \param id the certificate id
 * \return "e4sss" when the installed certificate's key lives in the secure
 * element, "" otherwise; NULL on failure.  Released with free(), not
 * g_free().
 */
char *cert_util_get_cert_engine(const char *id) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Filesystem helpers ----------------------------------------------- */

/**
 * \defgroup filesystem Filesystem helpers
 * \brief Owner and mode of a written file; target directories under
 * "/etc/certs/".
 *
 * A target directory's path is relative to "/etc/certs/" and holds no ".."
 * component; anything else is refused.  A target folder may be handed to
 * an application's user, so a path is never trusted as a string: it is
 * resolved one component at a time, and a symbolic link on the way (the
 * last component included) is followed only when root owns it.  Its
 * target is resolved by the same rule: a relative one from the link's
 * folder, an absolute one from "/".  A link owned by anyone else is
 * refused: logged and recorded (code 1), nothing changed.
 * @{
 */

/**
 * \brief Gives the open file the owner usr, the group grp and the mode.
 *
 * The mode is left alone when ownership fails.
 * \param file the open file
 * \param usr the user name of the new owner
 * \param grp the group name of the new group
 * \param mode the new access mode
 * \return 0 or 1.
 */
int cert_util_set_own_mode(FILE *file, const char *usr, const char *grp,
                           mode_t mode) CERT_UTIL_NOEXCEPT;
/**
 * \brief Creates "/etc/certs/" + path with missing parents (0755 less
 * umask) and gives it owner and group.
 * \param path the target directory, relative to "/etc/certs/"
 * \param owner the directory's new owner
 * \param group the directory's new group
 * \return 0 or 1.
 */
int cert_util_add_target_dir(const char *path, uid_t owner, gid_t group) CERT_UTIL_NOEXCEPT;
/**
 * \brief Tells whether "/etc/certs/" + path is a directory (root's links
 * followed).
 * \param path the target directory, relative to "/etc/certs/"
 * \return 1 if it is a directory, else 0.
 */
int cert_util_target_dir_exists(const char *path) CERT_UTIL_NOEXCEPT;
/**
 * \brief Reads the owner of "/etc/certs/" + path into *user and *group.
 * \param path the target directory, relative to "/etc/certs/"
 * \param user receives the owner's user id
 * \param group receives the owner's group id
 * \return 0; or 1, with *user and *group left alone.
 */
int cert_util_target_dir_get_owner(const char *path, uid_t *user, gid_t *group) CERT_UTIL_NOEXCEPT;
/**
 * \brief Removes the empty directory "/etc/certs/" + path and up to three
 * parents that it leaves empty; the walk up ends at a symbolic link.
 * \param path the target directory, relative to "/etc/certs/"
 * \return 0 or 1.
 */
int cert_util_rm_target_dir(const char *path) CERT_UTIL_NOEXCEPT;
/** @} */

/* ---- Text helpers ----------------------------------------------------- */

/**
 * \defgroup text_helpers Text helpers
 * \brief Subject-field limits, PEM bodies, removal of one character.
 * @{
 */

/**
 * \brief Checks the length of every given subject field.
 * \param st,l,o,ou,cn state, locality, organization, unit and common name;
 * NULL: absent
 * \return 0 if every given field is within its length limit, else 1.
 */
int cert_util_validate_dn(const char *st, const char *l, const char *o, const char *ou,
                          const char *cn) CERT_UTIL_NOEXCEPT;
/**
 * \brief The body between the first begin marker and the first end marker
 * found from the begin marker's start, without spaces and line feeds.
 * \param contents the text that holds the PEM block
 * \param begin the begin marker
 * \param end the end marker
 * \return The body ("" when the end does not come after the begin marker),
 * released with g_free(); NULL if a marker is missing.
 */
char *cert_util_remove_pem_headers(const char *contents, const char *begin,
                                   const char *end) CERT_UTIL_NOEXCEPT;
/**
 * \brief A copy of contents without every occurrence of c.
 * \param contents the text to copy
 * \param c the character to leave out
 * \return The copy, released with g_free().
 */
char *cert_util_remove_character(const char *contents, char c) CERT_UTIL_NOEXCEPT;
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* CERT_UTIL_H */
