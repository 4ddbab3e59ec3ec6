#include "portscli.h"

#include <time.h>

#include <ostream>

#include "counters.h"
#include "metrics.h"

namespace slotscan {

namespace {

double Seconds(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int RunPorts(const ports::Options& options, PortsForm form, std::ostream& out, std::ostream& err,
             const std::string& outputFile)
{
    ports::ScanTime time;
    time.started = Seconds(CLOCK_REALTIME);
    const double start = Seconds(CLOCK_MONOTONIC);
    const ports::Scan scan = ports::ReadPorts(options);
    const bool read = scan.error.empty();
    std::string text;
    switch (form) {
    case PortsForm::Text:
        if (read)
            text = ports::TextReport(scan, options.clock);
        break;
    case PortsForm::Json: text = ports::JsonReport(scan, options.clock); break;
    case PortsForm::Setserial:
        if (read) {
            text = ports::SetserialLines(scan, options.clock);
            // The lines stay lines to run; what they had to settle for is said beside them.
            for (const std::string& note : ports::LegacySlotNotes(scan))
                err << "slotscan: note: " << note << "\n";
        }
        break;
    case PortsForm::UdevRules:
        if (!scan.cards.empty())
            text = ports::UdevRules(scan);
        break;
    case PortsForm::Prometheus: {
        const ports::Counters counters = read ? ports::ReadCounters(ports::DefaultProcRoot()) : ports::Counters{};
        time.duration = Seconds(CLOCK_MONOTONIC) - start;
        text = ports::PrometheusReport(scan, options.clock, counters, time);
        break;
    }
    }
    // Nothing to say for a bus that could not be read: an older file stays as it was.
    const bool write = read || form == PortsForm::Json || form == PortsForm::Prometheus;
    if (!outputFile.empty() && write) {
        std::string error;
        if (!ports::ReplaceFile(outputFile, text, error)) {
            err << "slotscan: " << error << "\n";
            return 3;
        }
    } else if (outputFile.empty()) {
        out << text;
    }
    if (!read) {
        err << "slotscan: " << scan.error << "\n";
        return 2;
    }
    if (scan.cards.empty()) {
        err << "slotscan: " << ports::NoCardText(options) << "\n";
        return 2;
    }
    return scan.AllReady() ? 0 : 4;
}

} // namespace slotscan
