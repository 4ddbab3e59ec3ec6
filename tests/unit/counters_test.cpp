// The reader of /proc/tty/driver/serial: the kernel's counters and handshake lines per line,
// exactly as the kernel prints them, and nothing guessed from a line in another form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "counters.h"

namespace {

using cardlib::Counters;
using cardlib::LineCounters;

// Ends in a newline so that the port lines appended to it start on a line of their own.
constexpr const char* kHead = "serinfo:1.0 driver revision:\n";

// Filled by position, so the order of the fields matters: line, tx, rx, then the counters printed
// as fe, pe, brk, oe and bo, and last the kLine... bits or-ed together. A counter missing from the
// text is expected as 0.
struct Expected {
    long line;
    std::uint64_t tx, rx, frame, parity, brk, overrun, bufferOverrun;
    unsigned lines;
};

// reason is empty when available is true; when it is false, no lines are expected. Available with
// no lines is a valid result too: a system without any UART.
struct ParseCase {
    const char* label;
    std::string text;
    bool available;
    const char* reason;
    std::vector<Expected> lines;
};

TEST(Counters, ParsesTheKernelsLines)
{
    using namespace cardlib;
    const unsigned all = kLineRts | kLineCts | kLineDtr | kLineDsr | kLineCd | kLineRi;
    // Two results worth tracing: tx:-2 is a 32-bit count printed as signed, so 2^32 is added and
    // 4294967294 expected. Ports listed as 9, 1, 4, 9 come out as 4, 9: the unknown UART on 1 is
    // dropped, and the first entry for 9 wins, with tx 1 and CTS, not the later one with tx 3.
    const std::vector<ParseCase> cases = {
        {"a quiet port: no error counters, no line on",
         std::string(kHead) + "4: uart:16550A port:0000E808 irq:17 tx:0 rx:0\n",
         true,
         "",
         {{4, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"every counter and every line",
         std::string(kHead)
             + "5: uart:16550A port:0000E810 irq:17 tx:1200 rx:34 fe:1 pe:2 brk:3 oe:4 bo:5 RTS|CTS|DTR|DSR|CD|RI\n",
         true,
         "",
         {{5, 1200, 34, 1, 2, 3, 4, 5, all}}},
        {"the lines this side drives and one the far end raises",
         std::string(kHead) + "6: uart:16550A port:0000E818 irq:17 tx:9 rx:7 RTS|DTR|CD\n",
         true,
         "",
         {{6, 9, 7, 0, 0, 0, 0, 0, kLineRts | kLineDtr | kLineCd}}},
        {"a name the kernel never writes: the lines are left out, the counters stand",
         std::string(kHead) + "6: uart:16550A port:0000E818 irq:17 tx:9 rx:7 RTS|XYZ\n",
         true,
         "",
         {{6, 9, 7, 0, 0, 0, 0, 0, 0}}},
        {"an empty part of the list",
         std::string(kHead) + "6: uart:16550A port:0000E818 irq:17 tx:9 rx:7 RTS||DTR\n",
         true,
         "",
         {{6, 9, 7, 0, 0, 0, 0, 0, 0}}},
        {"a counter past 2^31 printed negative is wrapped back",
         std::string(kHead) + "7: uart:16550A port:0000E820 irq:17 tx:-2 rx:5 DSR\n",
         true,
         "",
         {{7, (std::uint64_t(1) << 32) - 2, 5, 0, 0, 0, 0, 0, kLineDsr}}},
        {"slots without a UART give nothing; lines out of order are sorted, a line twice taken once",
         std::string(kHead) + "9: uart:16550A port:0000E838 irq:17 tx:1 rx:1 CTS\n"
             + "1: uart:unknown port:000002F8 irq:3\n" + "4: uart:16550A port:0000E808 irq:17 tx:2 rx:2\n"
             + "9: uart:16550A port:0000E838 irq:17 tx:3 rx:3\n",
         true,
         "",
         {{4, 2, 2, 0, 0, 0, 0, 0, 0}, {9, 1, 1, 0, 0, 0, 0, 0, kLineCts}}},
        {"no CAP_SYS_ADMIN: UARTs without counters or lines",
         std::string(kHead) + "4: uart:16550A port:0000E808 irq:17\n",
         false,
         "needs-cap-sys-admin",
         {}},
        {"a counter that is no number",
         std::string(kHead) + "4: uart:16550A port:0000E808 irq:17 tx:12x rx:0\n",
         false,
         "unreadable",
         {}},
        {"no UART at all", std::string(kHead) + "0: uart:unknown port:000003F8 irq:4\n", true, "", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Kept in a named object because the references and the pointer compared below point into
        // its lines.
        const Counters got = ParseSerialInfo(c.text);
        EXPECT_EQ(got.available, c.available);
        EXPECT_EQ(got.reason, c.reason);
        // Must be fatal: the loop subscripts got.lines up to the expected size. A mismatch ends
        // the whole test, later cases included.
        ASSERT_EQ(got.lines.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const LineCounters& g = got.lines[i];
            const Expected& e = c.lines[i];
            // Both sides are widened to one type and compared as a whole, so a failure prints all
            // nine numbers together.
            EXPECT_EQ(std::vector<std::uint64_t>({std::uint64_t(g.line), g.tx, g.rx, g.frame, g.parity, g.brk,
                                                  g.overrun, g.bufferOverrun, g.lines}),
                      std::vector<std::uint64_t>({std::uint64_t(e.line), e.tx, e.rx, e.frame, e.parity, e.brk,
                                                  e.overrun, e.bufferOverrun, e.lines}));
            // Compares addresses: Find has to return the element stored in got.lines, not merely
            // an equal one.
            EXPECT_EQ(got.Find(e.line), &g);
        }
    }
}

TEST(Counters, NamesEachLineAsTheKernelDoes)
{
    using namespace cardlib;
    // The names are joined in the order of kModemLines, so this pins both the order and the
    // spelling.
    std::string names;
    for (unsigned line : kModemLines)
        names += std::string(ModemLineName(line)) + " ";
    EXPECT_EQ(names, "RTS CTS DTR DSR CD RI ");
    // No bit, or more than one, gives an empty string. EXPECT_STREQ tells null from "", so a null
    // return would fail here.
    EXPECT_STREQ(ModemLineName(0), "");
    EXPECT_STREQ(ModemLineName(kLineRts | kLineCts), "");
}

} // namespace
