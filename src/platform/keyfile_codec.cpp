// SPDX-License-Identifier: MIT
// Key-file codec: turns any certificate id into a name that GLib key files
// accept both as a group name and as a key name, and back.
//
// Encoding: an id made only of ASCII letters, digits, '-', '_' and '.' is
// its own name, so the files stay readable and hand-written entries work.
// Every other byte is written as '%' and two upper-case hexadecimal digits.
// The empty id, which no key file can name, is written as a lone "%".
// Decoding accepts exactly the names that the encoder produces: a name with
// any other character, a lower-case or truncated escape, or an escape of a
// byte that is written plainly, decodes to NULL.  Each id thus has exactly
// one name and each name at most one id.
#include "platform.h"

#include <cstring>
#include <string>

namespace {

bool is_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr char kEmptyName[] = "%";

}  // namespace

extern "C" char *keyfile_encode(const char *id) {
    if (id == nullptr) {
        return nullptr;
    }
    if (*id == '\0') {
        return g_strdup(kEmptyName);
    }
    static const char kHex[] = "0123456789ABCDEF";
    const size_t length = strlen(id);
    char *name = static_cast<char *>(g_malloc(length * 3 + 1));
    char *out = name;
    for (const char *p = id; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_plain(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0x0F];
        }
    }
    *out = '\0';
    return name;
}

extern "C" char *keyfile_decode(const char *name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    if (strcmp(name, kEmptyName) == 0) {
        return g_strdup("");
    }
    std::string id;
    for (const char *p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_plain(c)) {
            id.push_back(static_cast<char>(c));
            continue;
        }
        if (c != '%') {
            return nullptr;
        }
        const int high = hex_value(p[1]);
        const int low = high < 0 ? -1 : hex_value(p[2]);
        if (low < 0) {
            return nullptr;
        }
        const auto byte = static_cast<unsigned char>(high << 4 | low);
        if (byte == 0 || is_plain(byte)) {
            return nullptr;  // never produced: not canonical
        }
        id.push_back(static_cast<char>(byte));
        p += 2;
    }
    return g_strndup(id.data(), id.size());
}
