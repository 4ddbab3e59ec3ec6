// The reader of /proc/tty/driver/serial, and the label escaping of the Prometheus text that
// carries names read from sysfs: no crash, counters only in ascending line order, a reason
// whenever there are none, and no label value that could end its line or its quotes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counters.h"
#include "metrics.h"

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
