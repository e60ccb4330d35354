// SPDX-License-Identifier: MIT
// Times the certstore commands on stores of N certificates against a
// one-pass floor, and counts the bytes each command reads per store file.
//
// The floor is what any command that looks at the whole store must do at
// least, done in this process: load the registry and the properties file
// once each with GLib (every value read), and parse each "pem" once with
// OpenSSL.  A changing command must also make its change through the
// library (which loads and writes the file it changes): install's floor adds
// cert_util_set_properties and cert_util_add_cert_to_cnf, remove's the two
// removals, each timed here on the same store.
//
// Usage: certstore_bench [--sizes N,N...] [--runs R] [--tool PATH]
// (defaults 1000,10000, 5 and this build's certstore), or certstore_bench --store N PROGRAM ARGS...,
// which runs PROGRAM on a store of N certificates (for a profiler).  Runs
// as root in a private /etc.
#include "harness/certs.h"
#include "harness/paths.h"
#include "harness/property_keys.h"
#include "harness/scratch_store.h"

#include "cert_util.h"

#include <glib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using certtest::kProperties;
using certtest::kPropertyKeys;
using certtest::kRegistry;
using certtest::kStoreDir;

// The tool timed: this build's, or another (--tool) to compare builds.
std::string g_tool = CERTSTORE_PROGRAM;
const std::string kReadCount = READ_COUNT_MODULE;
const std::string kInput = "/etc/certs-bench-input.pem";
const std::string kNewId = "new-certificate";

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "certstore_bench: %s\n", what.c_str());
    exit(1);
}

double now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string id_of(int i) {
    char id[32];
    snprintf(id, sizeof id, "certificate-%06d", i);
    return id;
}

// ---- Running the tool -----------------------------------------------------------

// Runs the tool with args (its output thrown away); env adds settings.
// The exit status, 128 + signal for a signal.
int run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    const pid_t pid = fork();
    if (pid < 0) {
        die("fork failed");
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &setting : env) {
            putenv(const_cast<char *>(setting.c_str()));
        }
        std::vector<char *> argv = {const_cast<char *>(g_tool.c_str())};
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(g_tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void expect(int status, const std::vector<int> &allowed, const std::string &what) {
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
        die(what + " exited with status " + std::to_string(status));
    }
}

// Bytes read of the registry and of the properties file by one run.
struct Reads {
    unsigned long long registry = 0;
    unsigned long long properties = 0;
};

Reads count_reads(const std::vector<std::string> &args, const std::vector<int> &statuses) {
    const std::string out = "/etc/certs-bench-reads";
    unlink(out.c_str());
    expect(run_tool(args, {"LD_PRELOAD=" + kReadCount, "CERTUTIL_READ_COUNT=" + out}), statuses,
           args[0] + " (reads counted)");
    Reads reads;
    std::ifstream in(out);
    unsigned long long bytes = 0;
    std::string path;
    while (in >> bytes >> path) {
        if (path == kRegistry) {
            reads.registry += bytes;
        } else if (path == kProperties) {
            reads.properties += bytes;
        }
    }
    return reads;
}

// ---- The store ------------------------------------------------------------------

// The positions of the values that differ from certificate to certificate.
constexpr std::size_t kSerialNo = 1;
constexpr std::size_t kSignature = 21;
constexpr std::size_t kPem = 24;
static_assert(kPropertyKeys.size() == 25, "the record's keys");

std::string hex_of(const unsigned char *data, int length, bool colons, const char *digits) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (colons && i > 0) {
            out.push_back(':');
        }
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// A certificate of the given serial: all share one key, their names and
// their validity, so that their records differ only in "serial_no",
// "signature" and "pem" (in the forms that certstore install stores).
struct BenchCert {
    std::string pem;
    std::string serial_no;
    std::string signature;
};

BenchCert make_cert(long serial) {
    static const certtest::PkeyPtr key(EVP_EC_gen("P-256"));
    const certtest::X509Ptr cert(X509_new());
    X509 *x = cert.get();
    if (!key || !x || X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial) != 1 ||
        ASN1_TIME_set_string(X509_getm_notBefore(x), "20260101000000Z") != 1 ||
        ASN1_TIME_set_string(X509_getm_notAfter(x), "20360101000000Z") != 1 ||
        X509_set_pubkey(x, key.get()) != 1) {
        die("cannot make a certificate");
    }
    const auto text = [](const char *value) {
        return reinterpret_cast<const unsigned char *>(value);
    };
    X509_NAME *subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, text("Bench Networks"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, text("bench device"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC, text("Bench CA"),
                               -1, -1, 0);
    BenchCert out;
    out.pem = certtest::sign_to_pem(x, key.get());
    if (out.pem.empty()) {
        die("cannot sign a certificate");
    }
    const ASN1_INTEGER *number = X509_get0_serialNumber(x);
    out.serial_no = hex_of(ASN1_STRING_get0_data(number), ASN1_STRING_length(number), false,
                           "0123456789ABCDEF");
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, x);
    out.signature = hex_of(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature), true,
                           "0123456789abcdef");
    return out;
}

// The 25 stored values of the record of id, read through the library.
std::vector<std::string> stored_values(const char *id) {
    GPtrArray *arrays[26];
    for (GPtrArray *&array : arrays) {
        array = g_ptr_array_new_with_free_func(g_free);
    }
    if (scratch::read_properties(id, arrays) != 0 || arrays[0]->len != 1) {
        die(std::string("cannot read the record of ") + id);
    }
    std::vector<std::string> values;
    for (std::size_t k = 1; k < 26; ++k) {
        values.emplace_back(static_cast<const char *>(g_ptr_array_index(arrays[k], 0)));
    }
    for (GPtrArray *array : arrays) {
        g_ptr_array_unref(array);
    }
    return values;
}

// The record of the certificate c: the values that certstore install
// stored for the template, with c's own where they differ.
std::vector<std::string> record_of(std::vector<std::string> values, const BenchCert &c) {
    values[kSerialNo] = c.serial_no;
    values[kSignature] = c.signature;
    values[kPem] = c.pem;
    return values;
}

// A store of count certificates as certstore install leaves it: the
// registry, the properties and one file per certificate.  The values are
// those that certstore install stores for the first certificate, with each
// one's own serial, signature and PEM.
void build_store(int count) {
    scratch::wipe_store();
    expect(run_tool({"init"}), {0}, "certstore init");
    scratch::write_file(kInput.c_str(), make_cert(0x10000).pem);
    expect(run_tool({"install", "template", kInput}), {0}, "install of the template");
    const std::vector<std::string> model = stored_values("template");
    expect(run_tool({"remove", "template"}), {0}, "remove of the template");

    GKeyFile *registry = g_key_file_new();
    g_key_file_load_from_file(registry, kRegistry.c_str(), G_KEY_FILE_NONE, nullptr);
    GKeyFile *properties = g_key_file_new();
    for (int i = 0; i < count; ++i) {
        const std::string id = id_of(i);
        const BenchCert c = make_cert(0x10000 + i);
        scratch::write_file((kStoreDir + "/" + id).c_str(), c.pem);
        g_key_file_set_string(registry, cert_util_get_cert_grp(), id.c_str(), id.c_str());
        const std::vector<std::string> values = record_of(model, c);
        for (std::size_t k = 0; k < kPropertyKeys.size(); ++k) {
            g_key_file_set_string(properties, id.c_str(), kPropertyKeys[k], values[k].c_str());
        }
    }
    scratch::write_file(kRegistry.c_str(), scratch::key_file_text(registry));
    scratch::write_file(kProperties.c_str(), scratch::key_file_text(properties));
    g_key_file_free(registry);
    g_key_file_free(properties);
    scratch::write_file(kInput.c_str(), make_cert(0x7fffffff).pem);
}

long file_size(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    g_file_get_contents(path.c_str(), &text, &length, nullptr);
    g_free(text);
    return static_cast<long>(length);
}

// The time of one call of timed, in ms.
double time_ms(const std::function<void()> &timed) {
    const double start = now_ms();
    timed();
    return now_ms() - start;
}

// ---- The floor ------------------------------------------------------------------

// The parts of the floor, in ms, each done once in a new process, in this
// order, as a command does them: one load of the registry and one of the
// properties file, the read of every value of the properties, the parse of the first "pem" (which
// pays for OpenSSL's start), then of every other, the read and parse of
// every certificate file (what check looks at), and the library's change of
// an install (a new record and entry) and of a remove.
struct Floor {
    double registry = 0;
    double properties = 0;  // loaded and released, no value read
    double values = 0;      // every value of every record read
    double first_pem = 0;
    double pems = 0;  // all of them, the first one included
    double files = 0;
    double install = 0;
    double remove = 0;
};
constexpr int kFloorParts = 8;

double *parts_of(Floor *f) {
    static_assert(sizeof(Floor) == kFloorParts * sizeof(double), "plain doubles only");
    return &f->registry;
}

void load_registry() {
    GKeyFile *registry = g_key_file_new();
    if (!g_key_file_load_from_file(registry, kRegistry.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr)) {
        die("floor: cannot load the registry");
    }
    gchar **keys = g_key_file_get_keys(registry, cert_util_get_cert_grp(), nullptr, nullptr);
    for (gchar **key = keys; key != nullptr && *key != nullptr; ++key) {
        g_free(g_key_file_get_string(registry, cert_util_get_cert_grp(), *key, nullptr));
    }
    g_strfreev(keys);
    g_key_file_free(registry);
}

GKeyFile *load_properties() {
    GKeyFile *properties = g_key_file_new();
    if (!g_key_file_load_from_file(properties, kProperties.c_str(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr)) {
        die("floor: cannot load the properties");
    }
    return properties;
}

// Reads every value of every record; every "pem" goes to pems.
void read_values(GKeyFile *properties, std::vector<std::string> *pems) {
    gchar **groups = g_key_file_get_groups(properties, nullptr);
    for (gchar **group = groups; *group != nullptr; ++group) {
        for (const char *key : kPropertyKeys) {
            gchar *value = g_key_file_get_string(properties, *group, key, nullptr);
            if (strcmp(key, "pem") == 0) {
                pems->emplace_back(value);
            }
            g_free(value);
        }
    }
    g_strfreev(groups);
}

void parse_pem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
        die("floor: a pem does not parse");
    }
    X509_free(cert);
    BIO_free(bio);
}

void library_call(int rc, const char *what) {
    if (rc != 0) {
        die(std::string(what) + " failed: " +
            (cert_util_error_msg() != nullptr ? cert_util_error_msg() : "?"));
    }
}

// The library's change of an install of a new record and entry.
void library_install(const std::vector<std::string> &v) {
    cert_util_clear_error();
    library_call(cert_util_set_properties(
                     kNewId.c_str(), v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(),
                     v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(),
                     v[9].c_str(), v[10].c_str(), v[11].c_str(), v[12].c_str(), v[13].c_str(),
                     v[14].c_str(), v[15].c_str(), v[16].c_str(), v[17].c_str(), v[18].c_str(),
                     v[19].c_str(), v[20].c_str(), v[21].c_str(), v[22].c_str(), v[23].c_str(),
                     v[24].c_str()),
                 "cert_util_set_properties");
    library_call(cert_util_add_cert_to_cnf(kNewId.c_str(), kNewId.c_str()),
                 "cert_util_add_cert_to_cnf");
}

void library_remove() {
    cert_util_clear_error();
    library_call(cert_util_remove_cert_from_cnf(kNewId.c_str()), "cert_util_remove_cert_from_cnf");
    library_call(cert_util_remove_cert_from_properties(kNewId.c_str()),
                 "cert_util_remove_cert_from_properties");
}

// One sample of the floor, in this process (see Floor); the store is as it
// was afterwards.
Floor measure_floor(int count) {
    Floor f;
    std::vector<std::string> pems;
    f.registry = time_ms(load_registry);
    GKeyFile *properties = nullptr;
    f.properties = time_ms([&] { properties = load_properties(); });
    f.values = time_ms([&] { read_values(properties, &pems); });
    f.properties += time_ms([&] { g_key_file_free(properties); });
    f.first_pem = time_ms([&] { parse_pem(pems.front()); });
    f.pems = f.first_pem + time_ms([&] {
        for (std::size_t i = 1; i < pems.size(); ++i) {
            parse_pem(pems[i]);
        }
    });
    f.files = time_ms([&] {
        for (std::size_t i = 0; i < pems.size(); ++i) {
            gchar *text = nullptr;
            gsize length = 0;
            if (!g_file_get_contents((kStoreDir + "/" + id_of(static_cast<int>(i))).c_str(),
                                     &text, &length, nullptr)) {
                die("floor: cannot read a certificate file");
            }
            parse_pem(std::string(text, length));
            g_free(text);
        }
    });
    // A record of the store's form, of a serial that no other has.
    std::vector<std::string> v = stored_values(id_of(0).c_str());
    v[kSerialNo] = "NEW" + std::to_string(count);
    f.install = time_ms([&] { library_install(v); });
    f.remove = time_ms(library_remove);
    return f;
}

// One sample of the floor, taken in a new process of this program, which
// starts as cold as a command does.
Floor floor_in_new_process(int count) {
    int out[2];
    if (pipe(out) != 0) {
        die("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const std::string n = std::to_string(count);
        execl("/proc/self/exe", "certstore_bench", "--floor", n.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Floor f;
    std::istringstream in(text);
    for (int i = 0; i < kFloorParts; ++i) {
        in >> parts_of(&f)[i];
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !in) {
        die("the floor's process failed");
    }
    return f;
}

// ---- The report -----------------------------------------------------------------

struct Command {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> statuses;  // the statuses it may end with
};

void bench(int count, int runs) {
    build_store(count);
    const long registry_size = file_size(kRegistry);
    const long properties_size = file_size(kProperties);
    const std::string last = id_of(count - 1);
    const std::vector<Command> commands = {
        {"list", {"list"}, {0}},
        {"show", {"show", last}, {0}},
        {"check", {"check"}, {0}},
        // install runs on the store without the new certificate, remove on
        // the store with it: the order of the list keeps that.
        {"install", {"install", kNewId, kInput}, {0}},
        {"remove", {"remove", kNewId}, {0}},
    };
    // Each run takes one sample of everything, so that a load on the
    // machine that comes and goes weighs on the floor as on the commands;
    // the best of the runs counts.
    Floor f;
    double start = 0;
    std::vector<double> times(commands.size());
    for (int run = 0; run < runs; ++run) {
        Floor sample = floor_in_new_process(count);
        for (int i = 0; i < kFloorParts; ++i) {
            double &best = parts_of(&f)[i];
            best = run == 0 ? parts_of(&sample)[i] : std::min(best, parts_of(&sample)[i]);
        }
        const double took = time_ms([] { expect(run_tool({"--version"}), {0}, "--version"); });
        start = run == 0 ? took : std::min(start, took);
        for (std::size_t c = 0; c < commands.size(); ++c) {
            const double t = time_ms(
                [&] { expect(run_tool(commands[c].args), commands[c].statuses, commands[c].name); });
            times[c] = run == 0 ? t : std::min(times[c], t);
        }
    }
    printf("N = %d: registry %ld bytes, properties %ld bytes, best of %d runs\n", count,
           registry_size, properties_size, runs);
    printf("  floor parts (ms): registry load %.2f, properties load %.2f, every value %.2f,"
           " first pem %.2f, every pem %.2f,\n  every file %.2f; library change: install %.2f,"
           " remove %.2f; process start (certstore --version) %.2f\n",
           f.registry, f.properties, f.values, f.first_pem, f.pems, f.files, f.install,
           f.remove, start);

    const double loads = f.registry + f.properties;
    const double floors[] = {
        loads + f.values + f.pems,            // list
        loads + f.first_pem,                  // show
        loads + f.values + f.pems + f.files,  // check
        loads + f.first_pem + f.install,      // install (the input's parse)
        loads + f.remove,                     // remove
    };
    // The same without the library's change: the floor of a command that
    // only read (the changing commands cannot come near it).
    const double read_only[] = {floors[0], floors[1], floors[2], loads + f.first_pem, loads};
    printf("  %-8s %9s %9s %7s %12s %10s %14s %16s\n", "command", "time ms", "floor ms",
           "ratio", "ratio+start", "/readonly", "registry read", "properties read");
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const Command &command = commands[c];
        const Reads reads = count_reads(command.args, command.statuses);
        printf("  %-8s %9.2f %9.2f %6.2fx %11.2fx %9.2fx %13.2fx %15.2fx\n", command.name,
               times[c], floors[c], times[c] / floors[c], times[c] / (floors[c] + start),
               times[c] / read_only[c], double(reads.registry) / registry_size,
               double(reads.properties) / properties_size);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--floor") == 0) {
        // Started by floor_in_new_process, in the private /etc already.
        Floor f = measure_floor(atoi(argv[2]));
        for (int i = 0; i < kFloorParts; ++i) {
            printf("%f\n", parts_of(&f)[i]);
        }
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "--store") == 0) {
        // A store of N certificates for a program to look at (a profiler
        // around certstore, say); it goes away with the namespace.
        scratch::enter_private_etc();
        build_store(atoi(argv[2]));
        execvp(argv[3], argv + 3);
        die(std::string("cannot run ") + argv[3]);
    }
    std::vector<int> sizes = {1000, 10000};
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--sizes") == 0) {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                sizes.push_back(atoi(item.c_str()));
            }
        } else if (strcmp(argv[i], "--runs") == 0) {
            runs = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--tool") == 0) {
            g_tool = argv[i + 1];
        } else {
            die(std::string("unknown option ") + argv[i]);
        }
    }
    if ((argc - 1) % 2 != 0 || runs < 1 ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 1; })) {
        die("usage: certstore_bench [--sizes N,N...] [--runs R] [--tool PATH] | "
            "--store N PROGRAM ARGS...");
    }
    scratch::enter_private_etc();
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                              nullptr);
    for (int count : sizes) {
        bench(count, runs);
    }
    scratch::wipe_store();
    return 0;
}
