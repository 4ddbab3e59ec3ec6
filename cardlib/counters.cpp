#include "counters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace cardlib {

namespace {

// Some 80 bytes a line: far more than the kernel's 8250 driver ever registers.
constexpr std::size_t kFileLimit = 16 << 20;

// The kernel prints the 32-bit counters with %d: past 2^31 they come out negative, and are
// wrapped back here. Longer numbers (a kernel printing 64-bit counters) are taken as they are.
bool ParseCount(std::string_view text, std::uint64_t& value)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (negative) {
        if (v == 0 || v > (std::uint64_t(1) << 31))
            return false;
        v = (std::uint64_t(1) << 32) - v;
    }
    value = v;
    return true;
}

// "RTS|CTS|DTR": the bits, or false when any part is no line's name.
bool ParseModemLines(std::string_view text, unsigned& lines)
{
    unsigned bits = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        const std::string_view name = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
        unsigned bit = 0;
        for (unsigned candidate : kModemLines)
            if (name == ModemLineName(candidate))
                bit = candidate;
        if (bit == 0)
            return false;
        bits |= bit;
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    lines = bits;
    return true;
}

enum class Line {
    Other,     // no port's line (the header)
    Silent,    // a slot without a UART: nothing to count
    Uncounted, // a UART's line without counters: the reader lacks CAP_SYS_ADMIN
    Malformed, // a counter that is not a number
    Counted,
};

// "4: uart:16550A port:0000E808 irq:17 tx:0 rx:12 fe:1 RTS|DTR"
Line ParseLine(std::string_view line, LineCounters& out)
{
    bool uart = false;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 9)
        return Line::Other;
    long number = 0;
    for (char c : line.substr(0, colon)) {
        if (c < '0' || c > '9')
            return Line::Other;
        number = number * 10 + (c - '0');
    }
    out = LineCounters{};
    out.line = number;
    bool tx = false, rx = false;
    std::size_t start = colon + 1;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos)
            end = line.size();
        const std::string_view field = line.substr(start, end - start);
        start = end + 1;
        const std::size_t sep = field.find(':');
        if (sep == std::string_view::npos) {
            // The handshake lines, "RTS|DTR", last on the line.
            unsigned lines = 0;
            if (ParseModemLines(field, lines))
                out.lines = lines;
            continue;
        }
        const std::string_view key = field.substr(0, sep), text = field.substr(sep + 1);
        std::uint64_t* slot = key == "tx" ? &out.tx
            : key == "rx"                 ? &out.rx
            : key == "fe"                 ? &out.frame
            : key == "pe"                 ? &out.parity
            : key == "brk"                ? &out.brk
            : key == "oe"                 ? &out.overrun
            : key == "bo"                 ? &out.bufferOverrun
                                          : nullptr;
        if (key == "uart")
            uart = text != "unknown";
        if (slot == nullptr)
            continue; // uart, port, mmio, irq
        if (!ParseCount(text, *slot))
            return Line::Malformed;
        tx = tx || key == "tx";
        rx = rx || key == "rx";
    }
    return tx && rx ? Line::Counted : uart ? Line::Uncounted : Line::Silent;
}

} // namespace

const char* ModemLineName(unsigned line)
{
    switch (line) {
    case kLineRts: return "RTS";
    case kLineCts: return "CTS";
    case kLineDtr: return "DTR";
    case kLineDsr: return "DSR";
    case kLineCd: return "CD";
    case kLineRi: return "RI";
    default: return "";
    }
}

const LineCounters* Counters::Find(long line) const
{
    auto it =
        std::lower_bound(lines.begin(), lines.end(), line, [](const LineCounters& c, long n) { return c.line < n; });
    return it != lines.end() && it->line == line ? &*it : nullptr;
}

std::string DefaultProcRoot()
{
    const char* root = std::getenv("SETUP_PROC_ROOT");
    return root != nullptr && *root != '\0' ? root : "/proc";
}

Counters ParseSerialInfo(std::string_view text)
{
    Counters counters;
    bool sorted = true, uncounted = false, malformed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        LineCounters line;
        const Line kind = ParseLine(text.substr(start, end - start), line);
        uncounted = uncounted || kind == Line::Uncounted;
        malformed = malformed || kind == Line::Malformed;
        if (kind == Line::Counted) {
            sorted = sorted && (counters.lines.empty() || counters.lines.back().line < line.line);
            counters.lines.push_back(line);
        }
        start = end + 1;
    }
    if (!sorted) {
        std::stable_sort(counters.lines.begin(), counters.lines.end(),
                         [](const LineCounters& a, const LineCounters& b) { return a.line < b.line; });
        // A line named twice: the first one stands.
        counters.lines.erase(std::unique(counters.lines.begin(), counters.lines.end(),
                                         [](const LineCounters& a, const LineCounters& b) { return a.line == b.line; }),
                             counters.lines.end());
    }
    // UARTs without counters: the kernel keeps them from readers without CAP_SYS_ADMIN. A
    // machine without any UART has none to give.
    counters.available = !counters.lines.empty() || (!uncounted && !malformed);
    if (!counters.available)
        counters.reason = malformed ? "unreadable" : "needs-cap-sys-admin";
    return counters;
}

Counters ReadCounters(const std::string& procRoot)
{
    Counters counters;
    const std::string path = procRoot + "/tty/driver/serial";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        counters.reason = errno == EACCES || errno == EPERM ? "root-only"
            : errno == ENOENT                               ? "no-serial-driver"
                                                            : "unreadable";
        return counters;
    }
    std::string text;
    char buffer[65536];
    bool ok = true;
    while (text.size() < kFileLimit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok || text.size() >= kFileLimit) {
        counters.reason = "unreadable";
        return counters;
    }
    return ParseSerialInfo(text);
}

} // namespace cardlib
