// The reader of /proc/tty/driver/serial, and the label escaping of the Prometheus text that
// carries names read from sysfs: no crash, counters only in ascending line order, a reason
// whenever there are none, only the six handshake lines, and no label value that could end
// its line or its quotes. Two readings in a row (the input's halves) through the watch: never
// a negative or endless rate, never more errors risen than the kernel counts.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counters.h"
#include "metrics.h"
#include "watch.h"

namespace {

[[noreturn]] void Finding(const char* what, std::string_view input)
{
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const cardlib::Counters counters = cardlib::ParseSerialInfo(input);
    for (std::size_t i = 1; i < counters.lines.size(); ++i)
        if (counters.lines[i - 1].line >= counters.lines[i].line)
            Finding("lines out of order or twice", input);
    if (!counters.available && counters.reason.empty())
        Finding("no counters and no reason", input);
    for (const cardlib::LineCounters& line : counters.lines)
        if (counters.Find(line.line) != &line)
            Finding("a line that Find misses", input);
    for (const cardlib::LineCounters& line : counters.lines)
        if (line.lines & ~0x3Fu)
            Finding("a handshake line the kernel never writes", input);

    std::vector<cardlib::WatchedPort> ports;
    for (int n = 0; n < 12; ++n)
        ports.push_back({"0000:03:00.0", "COM-A", "COM-A", "ttyS" + std::to_string(n), ""});
    cardlib::WatchOptions options;
    options.interval = 600; // a short history: the fuzzer makes a watch per input
    cardlib::Watch watch(ports, options);
    const std::size_t half = input.size() / 2;
    watch.Sample(input.substr(0, half), 1);
    const std::vector<cardlib::WatchEvent> events = watch.Sample(input.substr(half), 1.5);
    const cardlib::Counters second = cardlib::ParseSerialInfo(input.substr(half));
    for (const cardlib::PortWatch& p : watch.Ports()) {
        if (!std::isfinite(p.rxRate) || !std::isfinite(p.txRate) || p.rxRate < 0 || p.txRate < 0)
            Finding("a negative or endless rate", input);
        for (std::size_t k = 0; k < cardlib::kErrorKinds; ++k)
            if (p.rose[k] > cardlib::ErrorCount(p.counters, static_cast<cardlib::ErrorKind>(k)))
                Finding("more errors risen than counted", input);
        if (p.counted != (second.available && second.Find(std::stol(p.port.tty.substr(4))) != nullptr))
            Finding("a port counted that the reading has not", input);
    }
    for (const cardlib::WatchEvent& e : events)
        if (e.count == 0 || e.text.empty())
            Finding("a sentence for no error", input);

    const std::string label = cardlib::LabelValue(input);
    std::size_t backslashes = 0;
    for (char c : label) {
        if (c == '\n')
            Finding("a raw line feed in a label value", input);
        if (c == '"' && backslashes % 2 == 0)
            Finding("an unescaped quote in a label value", input);
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return 0;
}
