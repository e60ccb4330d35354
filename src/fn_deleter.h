// SPDX-License-Identifier: MIT
// std::unique_ptr deleters made from C release functions, one type per
// function: std::unique_ptr<X509, certutil::FnDeleter<X509_free>>.
// Header-only; shared by the library, its tests and its fuzz targets.
#ifndef CERTUTIL_FN_DELETER_H
#define CERTUTIL_FN_DELETER_H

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

}  // namespace certutil

#endif  // CERTUTIL_FN_DELETER_H
