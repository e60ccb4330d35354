// SPDX-License-Identifier: MIT
// certstore: what check tells a monitor, as Prometheus text.
#ifndef CERTSTORE_OUTPUT_METRICS_H
#define CERTSTORE_OUTPUT_METRICS_H

#include "c_objects.h"
#include "output/result.h"
#include "store/records.h"

#include <string>
#include <utility>
#include <vector>

namespace certstore {

// What check tells a monitor (metrics.cpp).
struct CheckMetrics {
    bool made = false;            // the check could be made
    std::vector<Record> records;  // the records it examined
    // The certificate of each record's "pem" as the check parsed it (by
    // index; nullptr, or missing, where there is none).
    std::vector<X509Ptr> certificates;
    std::vector<std::pair<std::string, std::string>> findings;  // severity, kind
};
// The metrics in the Prometheus text exposition format.
std::string metrics_text(const CheckMetrics &metrics);
// Prints them (to_stdout) and writes them to file by write_output_file()
// (unless file is empty), so that a collector never reads half a file.
Status publish_metrics(const CheckMetrics &metrics, bool to_stdout, const std::string &file);

}  // namespace certstore

#endif  // CERTSTORE_OUTPUT_METRICS_H
