/*
 * Turns a scan, the kernel's counters and the scan's timing into one Prometheus text, and
 * separately puts a text on disk. PrometheusReport works family by family: it announces one to an
 * Exposition and then adds its samples, whose label values pass through LabelValue. Two vectors
 * run parallel to scan.ports, one of ready-made labels and one of counter pointers, so an index
 * means the same port in each. Building the text touches no file; ReplaceFile is a step of its own
 * for the caller.
 */
#include "metrics.h"

#include "wholefile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sysutils.h"

namespace cardlib {

namespace {

// The format wants a family's samples together, under one HELP and one TYPE line; families
// without a sample are left out.
class Exposition {
public:
    // Only remembers the family; its first Sample writes the header. Announce a family once and
    // add all its samples before the next one, or its header would appear twice.
    void Family(const char* name, const char* type, const char* help)
    {
        FName = name;
        FType = type;
        FHelp = help;
        FOpen = false;
    }
    // `labels`: `name="value"` pairs, values already escaped; empty for none.
    void Sample(const std::string& labels, const std::string& value)
    {
        if (!FOpen) {
            FOut += "# HELP " + FName + " " + FHelp + "\n# TYPE " + FName + " " + FType + "\n";
            FOpen = true;
        }
        FOut += FName;
        if (!labels.empty())
            FOut += "{" + labels + "}";
        FOut += " " + value + "\n";
    }
    // Callable only on an rvalue, hence std::move(e).Text(): the text is moved out and the
    // Exposition is finished with.
    std::string Text() && { return std::move(FOut); }

private:
    std::string FOut, FName, FType, FHelp;
    bool FOpen = false;
};

// The name goes in as it is, so it must already be a valid label name; only the value is escaped.
std::string Label(const char* name, std::string_view value)
{
    return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

// Plain notation, never an exponent, so a time since the epoch keeps its digits; 0.0123456 with 6
// decimals becomes 0.012346.
std::string Fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string HexBase(std::uint32_t base)
{
    return "0x" + IntToHex(base, 4);
}

} // namespace

std::string LabelValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash needs escaping as well: a value ending in one would otherwise swallow the
        // closing quote.
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string PrometheusReport(const Scan& scan, Clock clock, const Counters& counters, const ScanTime& time)
{
    Exposition e;
    const bool read = scan.error.empty();
    e.Family("octa_scan_success", "gauge", "Whether the last scan read the PCI bus (1) or could not (0).");
    e.Sample("", read ? "1" : "0");
    e.Family("octa_scan_timestamp_seconds", "gauge", "When the last scan ran, in seconds since the epoch.");
    e.Sample("", Fixed(time.started, 3));
    e.Family("octa_scan_duration_seconds", "gauge", "How long the last scan took, in seconds.");
    e.Sample("", Fixed(time.duration, 6));
    // After a failed scan the report ends here, since a count of 0 cards would read as a bus
    // without cards rather than one nobody could read.
    if (!read)
        return std::move(e).Text();

    e.Family("octa_cards", "gauge", "Cards of the OCTA family on the PCI bus.");
    e.Sample("", std::to_string(scan.cards.size()));
    e.Family("octa_card_info", "gauge",
             "A card of the OCTA family: its PCI address, model, I/O base and the kernel driver that took it "
             "(empty: none).");
    for (const Card& card : scan.cards)
        e.Sample(Label("card", card.pci) + "," + Label("model", card.model) + "," + Label("base", HexBase(card.base))
                     + "," + Label("driver", card.driver),
                 "1");

    std::vector<std::string> labels;
    labels.reserve(scan.ports.size());
    // Built once and reused by every per-port family, so their series can be joined on the same
    // labels. Port::card is an index into scan.cards and must be in range, as nothing checks it
    // here. A port without a tty keeps the label, with an empty node.
    for (const Port& p : scan.ports)
        labels.push_back(Label("card", scan.cards[p.card].pci) + "," + Label("letter", p.Letter()) + ","
                         + Label("node", p.tty.empty() ? std::string() : "/dev/" + p.tty));

    e.Family("octa_port_ready", "gauge", "Whether the port is ready to use (1) or not (0).");
    for (std::size_t i = 0; i < scan.ports.size(); ++i)
        e.Sample(labels[i], scan.ports[i].Ready() ? "1" : "0");
    e.Family("octa_port_problem", "gauge",
             "A problem that keeps the port from being ready (not-registered, other-address, other-irq, "
             "clock-mismatch, no-node, no-access, unknown); only the problems that hold.");
    // One sample for each problem of each port; when no port has any, the family's header is left
    // out too.
    for (std::size_t i = 0; i < scan.ports.size(); ++i)
        for (Problem problem : scan.ports[i].problems)
            e.Sample(labels[i] + "," + Label("problem", ProblemId(problem)), "1");
    e.Family("octa_port_baud_base", "gauge", "The kernel's baud base for the port (its UART clock / 16), in baud.");
    // A negative clock counts as unknown and gives no sample rather than a false rate. A clock of
    // 1843200 Hz gives 115200.
    for (std::size_t i = 0; i < scan.ports.size(); ++i)
        if (!scan.ports[i].tty.empty() && scan.ports[i].uartclk >= 0)
            e.Sample(labels[i], std::to_string(scan.ports[i].uartclk / 16));
    e.Family("octa_jumper_baud_base", "gauge",
             "The baud base the ports need with the clock jumper as the scan was told (1X 115200, 8X 921600), in "
             "baud.");
    e.Sample("", std::to_string(BaudBase(clock)));

    e.Family("octa_port_counters_available", "gauge",
             "Whether the kernel gave the ports' counters (1) or not (0, reason: root-only, needs-cap-sys-admin, "
             "no-serial-driver, unreadable).");
    e.Sample(counters.available ? std::string() : Label("reason", counters.reason), counters.available ? "1" : "0");
    struct Kind {
        const char* name;
        std::uint64_t LineCounters::*count;
    };
    std::vector<const LineCounters*> lines(scan.ports.size(), nullptr);
    for (std::size_t i = 0; i < scan.ports.size(); ++i)
        if (counters.available && !scan.ports[i].tty.empty())
            lines[i] = counters.Find(std::strtol(scan.ports[i].tty.c_str() + 4, nullptr, 10));
    // The member pointer selects which count to print, so each total needs only its name, help and
    // field.
    auto counter = [&](const char* name, const char* help, std::uint64_t LineCounters::*count) {
        e.Family(name, "counter", help);
        for (std::size_t i = 0; i < scan.ports.size(); ++i)
            if (lines[i] != nullptr)
                e.Sample(labels[i], std::to_string(lines[i]->*count));
    };
    counter("octa_port_received_bytes_total", "Bytes the port received since the kernel started.", &LineCounters::rx);
    counter("octa_port_transmitted_bytes_total", "Bytes the port sent since the kernel started.", &LineCounters::tx);
    static const Kind kinds[] = {
        {"frame", &LineCounters::frame},
        {"parity", &LineCounters::parity},
        {"overrun", &LineCounters::overrun},
        {"break", &LineCounters::brk},
        {"buffer-overrun", &LineCounters::bufferOverrun},
    };
    e.Family("octa_port_errors_total", "counter",
             "Line errors of the port since the kernel started, by kind: frame, parity, overrun (the UART's), "
             "break, buffer-overrun (the kernel's buffer).");
    // Kinds at 0 are written as well: ParseLine leaves a count absent from the kernel's line at 0,
    // and a series that already exists shows its first increase.
    for (std::size_t i = 0; i < scan.ports.size(); ++i)
        if (lines[i] != nullptr)
            for (const Kind& kind : kinds)
                e.Sample(labels[i] + "," + Label("kind", kind.name), std::to_string(lines[i]->*kind.count));
    return std::move(e).Text();
}

bool ReplaceFile(const std::string& path, std::string_view text, std::string& error)
{
    // The temporary file's leading dot and suffix after the name keep it from the textfile
    // collector, which reads only *.prom.
    if (const int e = WriteFileWhole(path, text, 0644); e != 0) {
        // The cause arrives as the return value, not through errno, so building the message cannot
        // disturb it.
        error = "cannot write " + path + ": " + std::strerror(e);
        return false;
    }
    return true;
}

} // namespace cardlib
