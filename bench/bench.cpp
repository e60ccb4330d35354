// SPDX-License-Identifier: MIT
// Benchmarks of the library's operations on a scratch store.
//
// Every benchmark writes its store first (a registry or properties file of
// the given number of records), then times one library call per iteration.
// The files live on the tmpfs of the scratch store, so the synced writes
// cost far less than on a device's flash.
#include "harness/scratch_store.h"

#include "cert_util.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A certificate whose subjectAltName carries the device-ID marker.
constexpr const char kMarkerPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASGgAwIBAgICEAAwCgYIKoZIzj0EAwIwFjEUMBIGA1UEAwwLc2VlZCBk\n"
    "ZXZpY2UwHhcNMjYxMjIzMDc1NjA5WhcNMzYxMjIwMDc1NjA5WjAWMRQwEgYDVQQD\n"
    "DAtzZWVkIGRldmljZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABLOQ1nZCTfrm\n"
    "SbP8/+q8enArFNf2bZX8+/sF/jhe7fjDk3qxH45qa46lqhA4qMv5/GZ45oNo0kWP\n"
    "U8U1LeW5sW6jXzBdMDwGA1UdEQQ1MDOgMQYIKwYBBQUHCASgJTAjBg0rBgEEAYLw\n"
    "babxJQgBBBIAESIzRFVmd4iZqrvM3e7/ABEwHQYDVR0OBBYEFGlZZARwtIFIxoW9\n"
    "f+FK1RJEnoXEMAoGCCqGSM49BAMCA0gAMEUCIHpVnGcX3xxjUhPbEwYVF2xA8Tyr\n"
    "XB+gWcWeF9xbLtRlAiEA/bsOjPHGghxU27zInVYrq11GA2m5mieicNeyaItHT+w=\n"
    "-----END CERTIFICATE-----\n";

// Ids as a device names them: plain, so that each is its own key name.
std::string id_of(int i) {
    char id[32];
    snprintf(id, sizeof id, "certificate-%06d", i);
    return id;
}

std::vector<std::string> ids_of(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(id_of(i));
    }
    return ids;
}

void fresh_store() {
    scratch::wipe_store();
    scratch::make_store_dirs();
    cert_util_clear_error();
}

// A registry of count entries.
void write_registry(int count) {
    fresh_store();
    GKeyFile *key_file = g_key_file_new();
    for (const std::string &id : ids_of(count)) {
        g_key_file_set_string(key_file, cert_util_get_cert_grp(), id.c_str(),
                              (id + ".pem").c_str());
    }
    scratch::write_file(cert_util_get_cert_conf_full(), scratch::key_file_text(key_file));
    g_key_file_free(key_file);
}

// A properties file of count records of realistic size, each a "cert"
// with the marker certificate as its "pem".  Stored through the library
// once per size; later benchmarks of that size get a copy of the file.
void write_properties(int count) {
    static std::map<int, std::string> made;
    fresh_store();
    const char *path = cert_util_get_properties_conf_full();
    const auto it = made.find(count);
    if (it != made.end()) {
        scratch::write_file(path, it->second);
        return;
    }
    scratch::write_file(path, "");
    for (const std::string &id : ids_of(count)) {
        const std::string s = "value of " + id;
        const std::string signature(210, 'a');  // 70 bytes as "xx:" groups
        if (cert_util_set_properties(id.c_str(), "cert", id.c_str(), "3", "ecdsa-with-SHA256",
                                     s.c_str(), "256", "id-ecPublicKey", "XX", s.c_str(), s.c_str(),
                                     s.c_str(), s.c_str(), s.c_str(), "XX", s.c_str(), s.c_str(),
                                     s.c_str(), s.c_str(), "issuer", "2025-01-01T00:00:00Z",
                                     "2035-01-01T00:00:00Z", signature.c_str(), "Digital Signature",
                                     "TLS Web Server Authentication", kMarkerPem) != 0) {
            fprintf(stderr, "bench: cannot store the properties of %s\n", id.c_str());
            exit(1);
        }
    }
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, nullptr)) {
        fprintf(stderr, "bench: cannot read %s back\n", path);
        exit(1);
    }
    made.emplace(count, std::string(text, length));
    g_free(text);
}

// ---- Duplicate ids within one operation -------------------------------------

struct Op {
    const char *id;
    int action;
};

// Distinct ids: the worst case, every record is compared or hashed.
std::vector<Op> ops_of(const std::vector<std::string> &ids) {
    std::vector<Op> ops;
    for (const std::string &id : ids) {
        ops.push_back({id.c_str(), 0});
    }
    return ops;
}

void BM_IdOncePerOp(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = ids_of(count);
    const std::vector<Op> ops = ops_of(ids);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cert_util_id_once_per_op(ops.data(), count, sizeof(Op)));
    }
    state.SetComplexityN(count);
}
BENCHMARK(BM_IdOncePerOp)
    ->Arg(10)
    ->Arg(12)
    ->Arg(16)
    ->Arg(17)
    ->Arg(20)
    ->Arg(24)
    ->Arg(32)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(100000);

// The pairwise walk alone, above the size where the library leaves it: where
// it crosses the hash set tells whether the switch point is well placed.
void BM_PairwiseWalkForComparison(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> ids = ids_of(count);
    const std::vector<Op> ops = ops_of(ids);
    for (auto _ : state) {
        bool repeated = false;
        for (int i = 0; i < count && !repeated; ++i) {
            for (int j = i + 1; j < count && !repeated; ++j) {
                repeated = strcmp(ops[i].id, ops[j].id) == 0;
            }
        }
        benchmark::DoNotOptimize(repeated);
    }
}
BENCHMARK(BM_PairwiseWalkForComparison)
    ->Arg(10)
    ->Arg(16)
    ->Arg(17)
    ->Arg(20)
    ->Arg(24)
    ->Arg(32)
    ->Arg(64);

// ---- Registry ----------------------------------------------------------------

void BM_RegistryAdd(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    write_registry(count);
    int i = 0;
    for (auto _ : state) {
        // Replaces an entry: the registry keeps its size.
        const std::string id = id_of(i++ % count);
        if (cert_util_add_cert_to_cnf(id.c_str(), "replaced.pem") != 0) {
            state.SkipWithError("add failed");
            break;
        }
    }
}
BENCHMARK(BM_RegistryAdd)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RegistryList(benchmark::State &state) {
    write_registry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        GPtrArray *ids = nullptr;
        GPtrArray *files = nullptr;
        if (cert_util_get_ids_and_file_names(&ids, &files) != 0) {
            state.SkipWithError("listing failed");
        }
        cert_util_ptr_array_destroy(ids);
        cert_util_ptr_array_destroy(files);
    }
}
BENCHMARK(BM_RegistryList)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RegistryLookup(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    write_registry(count);
    const std::string last = id_of(count - 1);
    for (auto _ : state) {
        char *file = cert_util_get_file_from_id(last.c_str());
        if (file == nullptr) {
            state.SkipWithError("lookup failed");
        }
        g_free(file);
    }
}
BENCHMARK(BM_RegistryLookup)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- Properties ----------------------------------------------------------------

// Stores a new record (unique serial number) behind count others; the
// removal that restores the file is not timed.
void BM_PropertiesSet(benchmark::State &state) {
    write_properties(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (cert_util_set_properties("new certificate", "cert", "NEW-SERIAL", "3",
                                     "ecdsa-with-SHA256", "key", "256", "id-ecPublicKey", "", "",
                                     "", "", "", "new", "", "", "", "", "", "issuer",
                                     "2025-01-01T00:00:00Z", "2035-01-01T00:00:00Z", "30:45",
                                     "Digital Signature", "", kMarkerPem) != 0) {
            state.SkipWithError("store failed");
            break;
        }
        state.PauseTiming();
        cert_util_remove_cert_from_properties("new certificate");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PropertiesSet)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// Reads every value of one record, or of all records (id NULL).
int read_all_keys(const char *id) {
    GPtrArray *a[26];
    for (GPtrArray *&array : a) {
        array = g_ptr_array_new_with_free_func(g_free);
    }
    const int rc = scratch::read_properties(id, a);
    for (GPtrArray *array : a) {
        g_ptr_array_unref(array);
    }
    return rc;
}

void BM_PropertiesGetOne(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    write_properties(count);
    const std::string last = id_of(count - 1);
    for (auto _ : state) {
        if (read_all_keys(last.c_str()) != 0) {
            state.SkipWithError("read failed");
        }
    }
}
BENCHMARK(BM_PropertiesGetOne)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_PropertiesGetAll(benchmark::State &state) {
    write_properties(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (read_all_keys(nullptr) != 0) {
            state.SkipWithError("read failed");
        }
    }
}
BENCHMARK(BM_PropertiesGetAll)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// ---- Key engine ----------------------------------------------------------------

void BM_CertEngine(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    write_properties(count);
    const std::string last = id_of(count - 1);
    for (auto _ : state) {
        char *engine = cert_util_get_cert_engine(last.c_str());
        if (engine == nullptr || strcmp(engine, "e4sss") != 0) {
            state.SkipWithError("no secure-element answer");
        }
        free(engine);
    }
}
BENCHMARK(BM_CertEngine)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

// ---- Target directories ----------------------------------------------------------

// The target path d0/d1/... of depth components.
std::string target_of(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) {
        path += (i > 0 ? "/d" : "d") + std::to_string(i);
    }
    return path;
}

// Tests and reads the owner of a target of range(0) components; with
// range(1) set, through a root-owned link at its top (a path with a link
// takes the component walk, one without may take openat2).
void BM_TargetDirQuery(benchmark::State &state) {
    fresh_store();
    std::string path = target_of(static_cast<int>(state.range(0)));
    if (cert_util_add_target_dir(path.c_str(), 0, 0) != 0) {
        state.SkipWithError("cannot make the target");
        return;
    }
    if (state.range(1) != 0) {
        if (symlink("/etc/certs/d0", "/etc/certs/link") != 0) {
            state.SkipWithError("cannot make the link");
            return;
        }
        path = "link" + path.substr(2);
    }
    for (auto _ : state) {
        uid_t user = 0;
        gid_t group = 0;
        if (cert_util_target_dir_exists(path.c_str()) != 1 ||
            cert_util_target_dir_get_owner(path.c_str(), &user, &group) != 0) {
            state.SkipWithError("query failed");
        }
    }
}
BENCHMARK(BM_TargetDirQuery)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMicrosecond);

// Creates a target of range(0) components and removes it again, below a
// folder that holds more (so the removal stops there).
void BM_TargetDirAddRemove(benchmark::State &state) {
    fresh_store();
    scratch::write_file("/etc/certs/keep", "");
    const std::string path = target_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (cert_util_add_target_dir(path.c_str(), 0, 0) != 0 ||
            cert_util_rm_target_dir(path.c_str()) != 0) {
            state.SkipWithError("add or remove failed");
        }
    }
}
BENCHMARK(BM_TargetDirAddRemove)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    scratch::enter_private_etc();
    // Failures are reported through SkipWithError; the log is not wanted.
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                              nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
