// SPDX-License-Identifier: MIT
// The text helpers on arbitrary bytes.
//
// Input: NUL-separated fields: contents, begin marker, end marker, the
// character to remove, then state, locality, organization, unit and common
// name.  A missing marker is the certificate marker; a missing character is
// '\n'; a missing subject field is absent (NULL).
#include "fuzz_support.h"

#include "cert_util.h"

#include <algorithm>

using namespace fuzzing;

namespace {

constexpr const char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr const char kEnd[] = "-----END CERTIFICATE-----";

// The PEM body as the header describes it, from std::string searches.
bool expected_body(const std::string &contents, const std::string &begin, const std::string &end,
                   std::string *body) {
    const size_t at = contents.find(begin);
    if (at == std::string::npos) {
        return false;
    }
    const size_t stop = contents.find(end, at);
    if (stop == std::string::npos) {
        return false;
    }
    body->clear();
    for (size_t i = at + begin.size(); i < stop; ++i) {
        if (contents[i] != ' ' && contents[i] != '\n') {
            body->push_back(contents[i]);
        }
    }
    return true;
}

// Characters of valid UTF-8: the bytes that do not continue a sequence.
long utf8_characters(const std::string &text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> f = split(data, size, '\0', 9);
    const std::string &contents = f[0];
    const std::string begin = f.size() > 1 ? f[1] : kBegin;
    const std::string end = f.size() > 2 ? f[2] : kEnd;
    const char c = f.size() > 3 && !f[3].empty() ? f[3][0] : '\n';

    std::string body;
    const bool found = expected_body(contents, begin, end, &body);
    GCharPtr pem(cert_util_remove_pem_headers(contents.c_str(), begin.c_str(), end.c_str()));
    FUZZ_CHECK(static_cast<bool>(pem) == found);
    FUZZ_CHECK(!pem || body == pem.get());

    std::string without = contents;
    without.erase(std::remove(without.begin(), without.end(), c), without.end());
    GCharPtr removed(cert_util_remove_character(contents.c_str(), c));
    FUZZ_CHECK(removed && without == removed.get());

    // Subject fields: 0 only if every given field is valid UTF-8 within its
    // limit; 1 as soon as one is not.
    constexpr long kLimits[] = {128, 128, 64, 64, 64};
    const char *fields[5] = {};
    bool acceptable = true;
    for (size_t i = 0; i < 5; ++i) {
        if (f.size() > 4 + i) {
            fields[i] = f[4 + i].c_str();
            acceptable = acceptable && g_utf8_validate(fields[i], -1, nullptr) &&
                         utf8_characters(fields[i]) <= kLimits[i];
        }
    }
    const int verdict =
        cert_util_validate_dn(fields[0], fields[1], fields[2], fields[3], fields[4]);
    FUZZ_CHECK(verdict == (acceptable ? 0 : 1));
    return 0;
}
