// SPDX-License-Identifier: MIT
// Replays inputs without libFuzzer: every file named on the command line,
// and every file of every folder named there (in name order), goes once
// through the target.  A broken invariant aborts; otherwise the count of
// inputs is printed and the exit status is 0.
#include "fuzz_support.h"

#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::string> inputs_of(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path);
        exit(1);
    }
    if (!S_ISDIR(st.st_mode)) {
        return {path};
    }
    std::vector<std::string> files;
    GDir *dir = g_dir_open(path, 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
        files.push_back(std::string(path) + "/" + name);
    }
    if (dir != nullptr) {
        g_dir_close(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string &file : inputs_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            const std::string data{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            if (!in.good() && !in.eof()) {
                fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
            ++replayed;
        }
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
