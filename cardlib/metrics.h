// The ports of the cards in Prometheus's text exposition format, for the node exporter's
// textfile collector: what a plant's monitoring alerts on, with the names, units and labels
// of Prometheus's conventions (prefix octa_, _total counters, _info series of value 1).
#pragma once

#include <string>
#include <string_view>

#include "counters.h"
#include "ports.h"

namespace cardlib {

struct ScanTime {
    double started = 0;  // seconds since the epoch
    double duration = 0; // seconds
};

// Every series of the scan. A scan that could not read the bus still says so (octa_scan_success
// 0, with its time), so that an alert fires rather than the series going silent.
std::string PrometheusReport(const Scan& scan, Clock clock, const Counters& counters, const ScanTime& time);

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text);

// Replaces `path` with `text` in one step: written beside it (same folder, a name no reader
// takes for its own) and renamed over it, so that a reader sees the old file or the new one,
// never a part. Mode 0644. False (and `error` set, the folder left as it was) on failure.
bool ReplaceFile(const std::string& path, std::string_view text, std::string& error);

} // namespace cardlib
