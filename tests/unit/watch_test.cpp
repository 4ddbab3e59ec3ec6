// The watch over every port: successive readings of a fake /proc/tty/driver/serial whose
// counters rise give rates, error rises with their sentences, the lines and the holders, and
// a history that keeps its size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "counters.h"
#include "holders.h"
#include "watch.h"

namespace {

using cardlib::ErrorKind;
using cardlib::Watch;
using cardlib::WatchedPort;

std::vector<WatchedPort> TwoPorts()
{
    return {{"0000:03:00.0", "COM-A", "COM-A", "ttyS4", ""}, {"0000:03:00.0", "COM-B", "COM-B", "ttyS5", ""}};
}

// A fake /proc: the file is written whole before every reading, as the kernel makes it.
class FakeProc {
public:
    FakeProc()
    {
        char name[] = "/tmp/watch-test-XXXXXX";
        root_ = ::mkdtemp(name);
        ::mkdir((root_ + "/tty").c_str(), 0755);
        ::mkdir((root_ + "/tty/driver").c_str(), 0755);
    }
    ~FakeProc() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    void Write(const std::string& lines) const
    {
        std::ofstream(root_ + "/tty/driver/serial") << "serinfo:1.0 driver revision:\n"
                                                    << "1: uart:unknown port:000002F8 irq:3\n"
                                                    << lines;
    }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

struct Step {
    double time;
    std::string file; // the lines of ttyS4 and ttyS5
    // COM-A afterwards
    bool counted, rated;
    double rxRate, txRate;
    std::vector<std::uint64_t> rose; // frame, parity, overrun, break, buffer overrun
    unsigned lines;
    std::vector<std::string> events;
};

TEST(Watch, FollowsRisingCountersSampleBySample)
{
    using namespace cardlib;
    const std::string b = "5: uart:16550A port:0000E810 irq:17 tx:0 rx:0\n";
    const std::vector<std::uint64_t> none = {0, 0, 0, 0, 0};
    const std::vector<Step> steps = {
        {0, "4: uart:16550A port:0000E808 irq:17 tx:100 rx:200\n" + b, true, false, 0, 0, none, 0, {}},
        {1,
         "4: uart:16550A port:0000E808 irq:17 tx:600 rx:1200 RTS|DTR\n" + b,
         true,
         true,
         1000,
         500,
         none,
         kLineRts | kLineDtr,
         {}},
        {2,
         "4: uart:16550A port:0000E808 irq:17 tx:600 rx:1200 fe:12 RTS|DTR|CD\n" + b,
         true,
         true,
         0,
         0,
         {12, 0, 0, 0, 0},
         kLineRts | kLineDtr | kLineCd,
         {"COM-A: 12 framing errors in the last 2 s: the far end may send at another rate"}},
        // Samples need not be evenly apart: the rate is over the time that passed.
        {3.5,
         "4: uart:16550A port:0000E808 irq:17 tx:600 rx:4200 fe:13 pe:1 RTS|DTR|CD\n" + b,
         true,
         true,
         2000,
         0,
         {1, 1, 0, 0, 0},
         kLineRts | kLineDtr | kLineCd,
         {"COM-A: 13 framing errors in the last 3.5 s: the far end may send at another rate",
          "COM-A: 1 parity error in the last 3.5 s: the far end may use another parity setting"}},
        // The driver loaded again: everything went down. No negative rate, no error risen.
        {4.5, "4: uart:16550A port:0000E808 irq:17 tx:0 rx:10\n" + b, true, false, 0, 0, none, 0, {}},
        {5.5,
         "4: uart:16550A port:0000E808 irq:17 tx:50 rx:110 oe:2 brk:1 bo:3 CTS|DSR|RI\n" + b,
         true,
         true,
         100,
         50,
         {0, 0, 2, 1, 3},
         kLineCts | kLineDsr | kLineRi,
         {"COM-A: 2 overruns in the last 5.5 s: the program reads too slowly for the UART's FIFO, or its trigger "
          "level is too high (slotscan --apply --rx-trigger)",
          "COM-A: 1 break in the last 5.5 s: the line is held at space: a cable is loose or the far end is off",
          "COM-A: 3 buffer overruns in the last 5.5 s: the program reads too slowly: the kernel's buffer filled up"}},
        // Only one error counter went down (a wrapped 32-bit counter looks the same): the rate
        // starts again too.
        {6.5, "4: uart:16550A port:0000E808 irq:17 tx:60 rx:120 oe:1 brk:1 bo:3\n" + b, true, false, 0, 0, none, 0, {}},
        // The port is gone from the file (its slot emptied): not counted, and afresh after.
        {7.5, b, false, false, 0, 0, none, 0, {}},
        {8.5, "4: uart:16550A port:0000E808 irq:17 tx:70 rx:130 fe:9\n" + b, true, false, 0, 0, none, 0, {}},
        {9.5,
         "4: uart:16550A port:0000E808 irq:17 tx:70 rx:130 fe:10\n" + b,
         true,
         true,
         0,
         0,
         {1, 0, 0, 0, 0},
         0,
         {"COM-A: 14 framing errors in the last 9.5 s: the far end may send at another rate"}},
        // Past the window: the errors from 2 s and 3.5 s no longer count.
        {13.6,
         "4: uart:16550A port:0000E808 irq:17 tx:70 rx:130 fe:12\n" + b,
         true,
         true,
         0,
         0,
         {2, 0, 0, 0, 0},
         0,
         {"COM-A: 3 framing errors in the last 10 s: the far end may send at another rate"}},
    };
    FakeProc proc;
    WatchOptions options;
    Watch watch(TwoPorts(), options);
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.time));
        proc.Write(s.file);
        const std::vector<WatchEvent> events = watch.Sample(ReadCounters(proc.Root()), s.time);
        const PortWatch& a = watch.Ports()[0];
        EXPECT_EQ(a.counted, s.counted);
        EXPECT_EQ(a.rated, s.rated);
        EXPECT_DOUBLE_EQ(a.rxRate, s.rxRate);
        EXPECT_DOUBLE_EQ(a.txRate, s.txRate);
        EXPECT_EQ(std::vector<std::uint64_t>(a.rose.begin(), a.rose.end()), s.rose);
        EXPECT_EQ(a.lines, s.lines);
        std::vector<std::string> texts;
        for (const WatchEvent& e : events) {
            texts.push_back(e.text);
            EXPECT_EQ(e.port, 0u);
        }
        EXPECT_EQ(texts, s.events);
        // The quiet port beside it stays quiet and counted throughout.
        EXPECT_TRUE(watch.Ports()[1].counted);
        EXPECT_EQ(watch.Ports()[1].rxRate, 0);
        // The history's newest point is the port now.
        const WatchPoint& p = watch.Point(0, watch.HistorySize() - 1);
        EXPECT_EQ(std::vector<double>({p.rxRate, p.txRate, double(p.lines), double(p.counted), double(p.rated)}),
                  std::vector<double>({s.rxRate, s.txRate, double(s.lines), double(s.counted), double(s.rated)}));
        EXPECT_EQ(std::vector<std::uint64_t>(p.rose.begin(), p.rose.end()), s.rose);
    }
}

TEST(Watch, SaysWhyThereAreNoCounters)
{
    using namespace cardlib;
    struct Case {
        const char* label;
        bool writeFile;
        std::string file;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a reader without CAP_SYS_ADMIN", true, "4: uart:16550A port:0000E808 irq:17\n", "needs-cap-sys-admin"},
        {"no serial driver", false, "", "no-serial-driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeProc proc;
        if (c.writeFile)
            proc.Write(c.file);
        WatchOptions options;
        Watch watch(TwoPorts(), options);
        EXPECT_TRUE(watch.Sample(ReadCounters(proc.Root()), 0).empty());
        EXPECT_TRUE(watch.Sample(ReadCounters(proc.Root()), 1).empty());
        EXPECT_FALSE(watch.Reading().available);
        EXPECT_EQ(watch.Reading().reason, c.reason);
        for (const PortWatch& p : watch.Ports())
            EXPECT_FALSE(p.counted || p.rated);
    }
}

TEST(Watch, KeepsAFixedHistoryOfTheLongestWindow)
{
    using namespace cardlib;
    struct Case {
        double interval;
        std::size_t capacity;
    };
    for (const Case& c : std::vector<Case>{{1, 1801}, {0.1, 18001}, {60, 31}, {3600, 2}}) {
        SCOPED_TRACE(c.interval);
        WatchOptions options;
        options.interval = c.interval;
        Watch watch(TwoPorts(), options);
        EXPECT_EQ(watch.Capacity(), c.capacity);
    }
    // An hour at one sample a second: the ring wraps, the oldest point is half an hour back,
    // and the errors of the last 10 s are still counted across the wrap.
    WatchOptions options;
    Watch watch(TwoPorts(), options);
    std::uint64_t rx = 0, frame = 0;
    std::vector<WatchEvent> last;
    for (int t = 0; t <= 3600; ++t) {
        rx += 10;
        frame += t >= 3595 ? 1 : 0;
        const std::string line = "4: uart:16550A port:0000E808 irq:17 tx:0 rx:" + std::to_string(rx)
            + (frame ? " fe:" + std::to_string(frame) : "") + "\n";
        last = watch.Sample(line, t);
    }
    EXPECT_EQ(watch.Samples(), 3601u);
    EXPECT_EQ(watch.HistorySize(), 1801u);
    EXPECT_EQ(watch.Time(0), 1800);
    EXPECT_EQ(watch.Time(1800), 3600);
    EXPECT_FLOAT_EQ(watch.Point(0, 0).rxRate, 10);
    EXPECT_EQ(watch.ErrorsWithin(0, 10)[0], 6u);
    EXPECT_EQ(watch.ErrorsWithin(0, 3)[0], 3u);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].text, "COM-A: 6 framing errors in the last 10 s: the far end may send at another rate");
}

TEST(Watch, NamesWhoHoldsAPortFromProc)
{
    using namespace cardlib;
    // A fake /proc where pid 4321 (minicom) holds the first port's node, and pid 77 (agetty)
    // names the second one on its command line.
    FakeProc proc;
    const std::string p1 = proc.Root() + "/4321", p2 = proc.Root() + "/77";
    ::mkdir(p1.c_str(), 0755);
    ::mkdir((p1 + "/fd").c_str(), 0755);
    std::ofstream(p1 + "/comm") << "minicom\n";
    ASSERT_EQ(::symlink("/dev/null", (p1 + "/fd/3").c_str()), 0);
    ::mkdir(p2.c_str(), 0755);
    ::mkdir((p2 + "/fd").c_str(), 0755);
    std::ofstream(p2 + "/comm") << "agetty\n";
    std::ofstream(p2 + "/cmdline") << std::string("/sbin/agetty\0-L\0ttyS5\0", 22);
    proc.Write("4: uart:16550A port:0000E808 irq:17 tx:0 rx:0\n5: uart:16550A port:0000E810 irq:17 tx:0 rx:0\n");

    std::vector<WatchedPort> ports = TwoPorts();
    ports[0].node = "/dev/null";
    ports[1].node = "/dev/zero";
    ports[1].tty = "ttyS5";
    WatchOptions options;
    options.findHolders = porttest::FindHoldersOf;
    options.procRoot = proc.Root();
    options.holderPeriod = 5;
    Watch watch(ports, options);
    watch.Sample(ReadCounters(proc.Root()), 0);
    // agetty names ttyS5 but the node is /dev/zero: only a command line naming the node counts.
    ASSERT_EQ(watch.Ports()[0].holders.size(), 1u);
    EXPECT_EQ(watch.Ports()[0].holders[0].pid, 4321);
    EXPECT_EQ(watch.Ports()[0].holders[0].name, "minicom");
    EXPECT_TRUE(watch.Ports()[1].holders.empty());

    // The holder lets go; the next look at /proc comes only after the holder period.
    ::unlink((p1 + "/fd/3").c_str());
    watch.Sample(ReadCounters(proc.Root()), 1);
    EXPECT_EQ(watch.Ports()[0].holders.size(), 1u);
    watch.Sample(ReadCounters(proc.Root()), 5);
    EXPECT_TRUE(watch.Ports()[0].holders.empty());
}

TEST(Watch, LooksForHoldersNoMoreThanItsShareOfACore)
{
    using namespace cardlib;
    struct Case {
        const char* label;
        int lookMs;   // how long the look takes
        double share; // of one core
        std::vector<double> samples;
        int looks;
    };
    const std::vector<Case> cases = {
        {"a quick look: once per period", 0, 0.005, {0, 0.5, 1, 1.5, 2, 3}, 4},
        {"a look of 20 ms at 1 %: 2 s apart", 20, 0.01, {0, 1, 1.9, 2.5, 3, 4, 5}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int looks = 0;
        WatchOptions options;
        options.holderShare = c.share;
        options.findHolders = [&](const std::vector<std::string>& nodes, const std::string&) {
            ++looks;
            ::usleep(static_cast<useconds_t>(c.lookMs * 1000));
            return std::vector<std::vector<porttest::Holder>>(nodes.size());
        };
        std::vector<WatchedPort> ports = TwoPorts();
        ports[0].node = "/dev/ttyS4";
        Watch watch(ports, options);
        for (double t : c.samples)
            watch.Sample("4: uart:16550A port:0000E808 irq:17 tx:0 rx:0\n", t);
        EXPECT_EQ(looks, c.looks);
    }
}

TEST(Watch, SaysEachKindInWords)
{
    using namespace cardlib;
    struct Case {
        ErrorKind kind;
        std::uint64_t count;
        double seconds;
        const char* text;
    };
    const std::vector<Case> cases = {
        {ErrorKind::frame, 12, 10, "COM-C: 12 framing errors in the last 10 s: the far end may send at another rate"},
        {ErrorKind::parity, 1, 0.5,
         "COM-C: 1 parity error in the last 0.5 s: the far end may use another parity setting"},
        {ErrorKind::brk, 2, 10,
         "COM-C: 2 breaks in the last 10 s: the line is held at space: a cable is loose or the far end is off"},
        {ErrorKind::bufferOverrun, 1, 1,
         "COM-C: 1 buffer overrun in the last 1 s: the program reads too slowly: the kernel's buffer filled up"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorSentence("COM-C", c.kind, c.count, c.seconds), c.text);
    EXPECT_STREQ(ErrorKindId(ErrorKind::bufferOverrun), "buffer-overrun");
    EXPECT_STREQ(ErrorKindId(ErrorKind::brk), "break");
}

} // namespace
