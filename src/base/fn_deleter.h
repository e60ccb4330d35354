// SPDX-License-Identifier: MIT
// std::unique_ptr deleters made from C release functions, one type per
// function: std::unique_ptr<X509, certutil::FnDeleter<X509_free>>, and the
// owners of the GLib and OpenSSL objects that the library, the tool, the
// tests and the fuzz targets hold.  Descriptors have UniqueFd (unique_fd.h).
#ifndef CERTUTIL_FN_DELETER_H
#define CERTUTIL_FN_DELETER_H

#include <glib.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace certutil {

// Calls Fn on a non-null pointer.
template <auto Fn>
struct FnDeleter {
    template <typename T>
    void operator()(T *p) const noexcept {
        if (p != nullptr) {
            Fn(p);
        }
    }
};

using GCharPtr = std::unique_ptr<gchar, FnDeleter<g_free>>;
using GStrvPtr = std::unique_ptr<gchar *, FnDeleter<g_strfreev>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, FnDeleter<g_key_file_free>>;
using GErrorPtr = std::unique_ptr<GError, FnDeleter<g_error_free>>;
// For arrays that free their own elements (created with a free function).
using GPtrArrayPtr = std::unique_ptr<GPtrArray, FnDeleter<g_ptr_array_unref>>;
using BioPtr = std::unique_ptr<BIO, FnDeleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, FnDeleter<X509_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FnDeleter<GENERAL_NAMES_free>>;

}  // namespace certutil

#endif  // CERTUTIL_FN_DELETER_H
