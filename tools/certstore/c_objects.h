// SPDX-License-Identifier: MIT
// certstore: owners of the GLib and OpenSSL objects that the tool's modules
// hand to each other.
#ifndef CERTSTORE_C_OBJECTS_H
#define CERTSTORE_C_OBJECTS_H

#include "fn_deleter.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <openssl/x509.h>

#include <memory>

namespace certstore {

using certutil::FnDeleter;
using GChars = std::unique_ptr<char, FnDeleter<g_free>>;
using certutil::BioPtr;
using certutil::X509Ptr;
using JsonBuilderPtr = std::unique_ptr<JsonBuilder, FnDeleter<g_object_unref>>;
using CrlPtr = std::unique_ptr<X509_CRL, FnDeleter<X509_CRL_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, FnDeleter<ASN1_TIME_free>>;
using AsnIntegerPtr = std::unique_ptr<ASN1_INTEGER, FnDeleter<ASN1_INTEGER_free>>;

}  // namespace certstore

#endif  // CERTSTORE_C_OBJECTS_H
