// SPDX-License-Identifier: MIT
// The system's text for an error number, the one way the library, its
// platform layer and the tool turn errno into words: the XSI strerror_r into
// a buffer of the caller's size (the library's messages fix the size in
// places), or into a std::string for text that is built up anyway.
#ifndef CERTUTIL_ERROR_TEXT_H
#define CERTUTIL_ERROR_TEXT_H

#include <stddef.h>
#include <string.h>

#include <string>

#if defined(__GLIBC__)
// A C++ build on glibc sees the GNU strerror_r (g++ defines _GNU_SOURCE);
// this is glibc's XSI strerror_r under its own name.
extern "C" int __xpg_strerror_r(int errnum, char *buffer, size_t size) noexcept;
#endif

namespace certutil {

// Fills buffer with the system's text for errnum from the XSI strerror_r.
inline void xsi_strerror(int errnum, char *buffer, size_t size) noexcept {
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
#if defined(__GLIBC__)
    (void)__xpg_strerror_r(errnum, buffer, size);
#else
    (void)strerror_r(errnum, buffer, size);
#endif
    buffer[size - 1] = '\0';
}

// The system's text for errnum in a buffer of N bytes of its own.
template <size_t N>
struct SystemErrorText {
    explicit SystemErrorText(int errnum) noexcept { xsi_strerror(errnum, text, sizeof text); }
    char text[N];
};

// The system's text for errnum.
inline std::string error_text(int errnum) { return SystemErrorText<256>(errnum).text; }

// "what: the system's text for errnum".
inline std::string error_text(const std::string &what, int errnum) {
    return what + ": " + error_text(errnum);
}

}  // namespace certutil

#endif  // CERTUTIL_ERROR_TEXT_H
