// SPDX-License-Identifier: MIT
// The key-file codec: every id has one name that a key file keeps as a group
// and as a key, and decoding gives the id back; decoding anything else never
// crashes and accepts only the encoder's own names.
//
// Input: NUL-separated ids.  The first field is also decoded as a name.
#include "fuzz_support.h"
#include "platform/platform.h"

#include <cstring>
#include <set>

using namespace fuzzing;

namespace {

bool is_name_byte(char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '%';
}

// The encoder's alphabet: plain bytes and "%XY" escapes with upper-case hex.
bool is_well_formed_name(const char *name) {
    if (*name == '\0') {
        return false;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        if (!is_name_byte(*p)) {
            return false;
        }
        if (*p == '%' && strcmp(name, "%") != 0) {
            for (int i = 1; i <= 2; ++i) {
                if (!g_ascii_isxdigit(p[i]) || g_ascii_islower(p[i])) {
                    return false;
                }
            }
            p += 2;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> ids = split(data, size, '\0', 64);

    // Arbitrary text as a name: NULL, or the one id whose name it is.
    GCharPtr decoded(keyfile_decode(ids[0].c_str()));
    if (decoded) {
        GCharPtr again(keyfile_encode(decoded.get()));
        FUZZ_CHECK(again && ids[0] == again.get());
    }

    // Every id: a well-formed name that decodes back to the id and that a
    // key file keeps, as a group and as a key of it, through save and load.
    // A key "Encoding" in a file's first group names the file's character
    // set, whatever the codec does (the registry refuses such an id): the
    // names go behind a group of their own.
    GKeyFilePtr saved(g_key_file_new());
    g_key_file_set_string(saved.get(), "first group", "key", "x");  // no name has a space
    std::vector<std::string> names;
    std::set<std::string> distinct;
    for (const std::string &id : ids) {
        GCharPtr name(keyfile_encode(id.c_str()));
        FUZZ_CHECK(name && is_well_formed_name(name.get()));
        GCharPtr back(keyfile_decode(name.get()));
        FUZZ_CHECK(back && id == back.get());
        g_key_file_set_string(saved.get(), name.get(), name.get(), "x");
        if (distinct.insert(name.get()).second) {
            names.emplace_back(name.get());
        }
    }
    gsize length = 0;
    GCharPtr text(g_key_file_to_data(saved.get(), &length, nullptr));
    GKeyFilePtr loaded(g_key_file_new());
    FUZZ_CHECK(
        g_key_file_load_from_data(loaded.get(), text.get(), length, G_KEY_FILE_NONE, nullptr));
    gsize group_count = 0;
    GStrvPtr groups(g_key_file_get_groups(loaded.get(), &group_count));
    FUZZ_CHECK(group_count == names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        const char *group = groups.get()[i + 1];
        FUZZ_CHECK(names[i] == group);
        gsize key_count = 0;
        GStrvPtr keys(g_key_file_get_keys(loaded.get(), group, &key_count, nullptr));
        FUZZ_CHECK(keys && key_count == 1 && names[i] == keys.get()[0]);
    }
    return 0;
}
