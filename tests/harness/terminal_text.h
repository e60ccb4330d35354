// SPDX-License-Identifier: MIT
// The look of text on a terminal, for the tests and the fuzz targets of the
// tool.
#ifndef CERTUTIL_TEST_TERMINAL_TEXT_H
#define CERTUTIL_TEST_TERMINAL_TEXT_H

#include <glib.h>

#include <string>

namespace certtest {

// Whether text shows on a terminal as it is: valid UTF-8 without control
// characters (C0, DEL, C1) but the line feeds that end its lines.
inline bool terminal_safe(const std::string &text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return false;
    }
    for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c != '\n' && g_unichar_iscntrl(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace certtest

#endif  // CERTUTIL_TEST_TERMINAL_TEXT_H
