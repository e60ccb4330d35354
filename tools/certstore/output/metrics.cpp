// SPDX-License-Identifier: MIT
// What check tells a monitor: the Prometheus text exposition format, as a
// node exporter's textfile collector reads it.
//
//   certstore_certificate_not_after_timestamp_seconds{id,key_engine,subject_cn,type}
//   certstore_findings{kind,severity}   one sample per kind found
//   certstore_check_success             1 when the check could be made
#include "output/metrics.h"

#include "c_objects.h"
#include "output/output.h"
#include "output/result.h"
#include "rules/certificate.h"
#include "store/records.h"
#include "store/store_file.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <stdio.h>

#include <cstdint>
#include <map>

namespace certstore {
namespace {

// A label value: UTF-8 (U+FFFD for what is not), with backslash, double
// quote and line feed escaped.
std::string label_value(const std::string &text) {
    std::string out;
    for (const char c : json_safe(text)) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Labels in the order given: by name, as exporters write them.
std::string labels(const std::vector<std::pair<const char *, std::string>> &pairs) {
    std::string out;
    for (const auto &[name, value] : pairs) {
        out += std::string(out.empty() ? "" : ",") + name + "=\"" + label_value(value) + "\"";
    }
    return "{" + out + "}";
}

void header(std::string *out, const char *name, const char *help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

// Seconds since the epoch, by OpenSSL's time arithmetic, so that times
// past 2038 come out right where time_t has 32 bits.
std::optional<std::int64_t> epoch_seconds(const ASN1_TIME *time) {
    AsnTimePtr epoch(ASN1_TIME_new());
    int days = 0;
    int seconds = 0;
    if (!epoch || time == nullptr || ASN1_TIME_set_string(epoch.get(), "19700101000000Z") != 1 ||
        ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(days) * 86400 + seconds;
}

}  // namespace

std::string metrics_text(const CheckMetrics &metrics) {
    std::string out;
    header(&out, "certstore_certificate_not_after_timestamp_seconds",
           "The end of the validity of an installed certificate (not after), in seconds "
           "since the epoch.");
    for (std::size_t i = 0; i < metrics.records.size(); ++i) {
        const Record &record = metrics.records[i];
        X509 *const cert =
            record.id && i < metrics.certificates.size() ? metrics.certificates[i].get() : nullptr;
        const std::optional<std::int64_t> not_after =
            cert != nullptr ? epoch_seconds(X509_get0_notAfter(cert)) : std::nullopt;
        if (!not_after) {
            continue;  // check reports the record
        }
        out += "certstore_certificate_not_after_timestamp_seconds" +
               labels({{"id", *record.id},
                       {"key_engine", record_engine(record, cert).value_or("")},
                       {"subject_cn", record.value(prop::s_CN)},
                       {"type", record.value(prop::type)}}) +
               " " + std::to_string(*not_after) + "\n";
    }
    header(&out, "certstore_findings",
           "Findings of the last check of the certificate store, by severity and kind.");
    std::map<std::pair<std::string, std::string>, std::size_t> counts;
    for (const auto &finding : metrics.findings) {
        ++counts[finding];
    }
    for (const auto &[finding, count] : counts) {
        out += "certstore_findings" +
               labels({{"kind", finding.second}, {"severity", finding.first}}) + " " +
               std::to_string(count) + "\n";
    }
    header(&out, "certstore_check_success",
           "Whether the last check of the certificate store could be made (1) or not (0).");
    out += std::string("certstore_check_success ") + (metrics.made ? "1" : "0") + "\n";
    return out;
}

Status publish_metrics(const CheckMetrics &metrics, bool to_stdout, const std::string &file) {
    const std::string text = metrics_text(metrics);
    if (to_stdout) {
        fwrite(text.data(), 1, text.size(), stdout);
    }
    // The collector reads *.prom files; the temporary name is a dot file.
    return file.empty() ? success() : write_output_file(file, text);
}

}  // namespace certstore
