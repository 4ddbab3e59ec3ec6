// The port test on its own wire of pseudo-terminals: the accounting of faults, the three
// wirings, the measured rate against a paced wire, a busy port, Stop, and the port's settings
// afterwards. Every run here is bounded by the plan's quiet time; the wire never needs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pattern.h"
#include "porttest.h"
#include "ptywire.h"

namespace {

using porttest::Outcome;

// The stream a checker sees after the wire has done something to it.
struct CheckerCase {
    const char* name;
    // Edits the whole stream in place before any of it reaches the checker. Positions in a case
    // are therefore offsets into the bytes as sent, up to the point where the damage shifts them.
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::uint64_t lost, extra, changed;
    // Offset expected for the first difference, or nullopt where none may be reported. A repeated
    // byte is found at its second copy: with byte 1000 doubled, offset 1000 still matches and 1001
    // is the first that does not.
    std::optional<std::uint64_t> first;
};

// Damages a fresh copy of the same 3000 bytes for each case and checks that a fault stays one
// fault. A byte dropped at 1000 shifts the 1999 bytes behind it, yet the checker must find its
// place again and report 1 lost and 0 changed.
TEST(Checker, CountsEachFaultOnceAndFindsItsPlace)
{
    const porttest::Stream stream{7, 3};
    // Stays 3000 whatever the damage does to the length, because the checker needs the true total
    // to see a missing tail. When the stream is cut to 2900 bytes, this is what makes the last 100
    // count as lost.
    const std::uint64_t sent = 3000;
    // After the damage come lost, extra, changed and the first offset. Erasing 700 up to but not
    // including 900 gives 200 lost from 700, and two neighbours swapped at 510 give 2 changed, not
    // a loss paired with an extra.
    const std::vector<CheckerCase> cases = {
        {"clean", [](auto&) {}, 0, 0, 0, std::nullopt},
        {"bit flipped at 1000", [](auto& b) { b[1000] ^= 0x04; }, 0, 0, 1, 1000},
        {"byte dropped at 1000", [](auto& b) { b.erase(b.begin() + 1000); }, 1, 0, 0, 1000},
        {"byte repeated at 1000", [](auto& b) { b.insert(b.begin() + 1000, b[1000]); }, 0, 1, 0, 1001},
        {"two bytes swapped", [](auto& b) { std::swap(b[510], b[511]); }, 0, 0, 2, 510},
        {"200 bytes lost (an overrun)", [](auto& b) { b.erase(b.begin() + 700, b.begin() + 900); }, 200, 0, 0, 700},
        {"a stretch heard twice", [](auto& b) { b.insert(b.begin() + 1608, b.begin() + 1208, b.begin() + 1608); }, 0,
         400, 0, 1608},
        {"the end never came", [](auto& b) { b.resize(2900); }, 100, 0, 0, 2900},
        {"garbage after the end", [](auto& b) { b.insert(b.end(), 5, 0x55); }, 0, 5, 0, 3000},
        {"first byte changed", [](auto& b) { b[0] ^= 0xFF; }, 0, 0, 1, 0},
    };
    for (const CheckerCase& c : cases) {
        std::vector<std::uint8_t> bytes(sent);
        stream.Fill(0, bytes.data(), bytes.size());
        c.damage(bytes);
        porttest::Checker checker(stream);
        // Fed in uneven pieces, as reads deliver them.
        for (std::size_t at = 0; at < bytes.size(); at += 97)
            checker.Feed(bytes.data() + at, std::min<std::size_t>(97, bytes.size() - at));
        // Must come after the last Feed: bytes missing at the end leave no trace in the data, so
        // they can be counted just once the total is known.
        checker.Finish(sent);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checker.lost, c.lost);
        EXPECT_EQ(checker.extra, c.extra);
        EXPECT_EQ(checker.changed, c.changed);
        // Counts what arrived, surplus included: 3001 for the repeated byte, 2900 for the stream
        // cut short.
        EXPECT_EQ(checker.received, bytes.size());
        // An assertion that ends the test, since the check below dereferences the checker's value
        // whenever the case expects one.
        ASSERT_EQ(checker.first.has_value(), c.first.has_value());
        if (c.first) {
            EXPECT_EQ(checker.first->offset, *c.first);
        }
    }
}

// Flips the lowest bit of byte 20 and looks for the two values in the checker's dumps. The
// differing byte stands in square brackets, so the search finds it at its marked place and not as
// some equal byte nearby.
TEST(Checker, ShowsTheFirstDifferenceInHex)
{
    const porttest::Stream stream{1, 2};
    std::vector<std::uint8_t> bytes(64);
    stream.Fill(0, bytes.data(), bytes.size());
    const std::uint8_t want = bytes[20];
    bytes[20] = want ^ 0x01;
    porttest::Checker checker(stream);
    checker.Feed(bytes.data(), bytes.size());
    checker.Finish(bytes.size());
    ASSERT_TRUE(checker.first);
    // Four characters such as [3F] and the terminating zero fit in the eight bytes.
    char expected[8], received[8];
    std::snprintf(expected, sizeof expected, "[%02X]", want);
    std::snprintf(received, sizeof received, "[%02X]", want ^ 0x01);
    EXPECT_NE(checker.first->expected.find(expected), std::string::npos) << checker.first->expected;
    EXPECT_NE(checker.first->received.find(received), std::string::npos) << checker.first->received;
}

// Passes 4 MiB through one checker as 1024 chunks of 4096 bytes. One buffer is refilled for each
// chunk, so the checker cannot lean on earlier input still being there.
TEST(Checker, MemoryStaysFlatOverALongStream)
{
    const porttest::Stream stream{9, 9};
    porttest::Checker checker(stream);
    std::vector<std::uint8_t> chunk(4096);
    // The shift binds tighter than the comparison, so the limit is 4194304. That is a multiple of
    // the chunk size, so the bytes fed end exactly at the total given to Finish.
    for (std::uint64_t at = 0; at < 4 << 20; at += chunk.size()) {
        stream.Fill(at, chunk.data(), chunk.size());
        checker.Feed(chunk.data(), chunk.size());
    }
    checker.Finish(4 << 20);
    EXPECT_EQ(checker.lost + checker.extra + checker.changed, 0u);
    EXPECT_EQ(checker.Reached(), std::uint64_t(4 << 20));
}

// The settings a user left on a port, to be found again afterwards.
termios SetOddSettings(const std::string& node)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting for a carrier.
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfsetspeed(&t, B4800);
    // Parity, two stop bits, echo, line mode and an unusual VMIN are settings a raw byte test
    // would hardly choose itself, so a port left unrestored stands out.
    t.c_cflag |= PARENB | CSTOPB;
    t.c_lflag |= ECHO | ICANON;
    t.c_cc[VMIN] = 3;
    tcsetattr(fd, TCSANOW, &t);
    // Read back because tcsetattr reports success even if the driver took just some of the
    // changes. The caller then compares against what the port really held, not what was asked for.
    tcgetattr(fd, &t);
    close(fd);
    return t;
}

// Opening the node is itself a check, since a port still marked exclusive can refuse it. The
// assertion returns from this helper alone, so a caller's loop goes on to its remaining ports.
void ExpectSettings(const std::string& node, const termios& want)
{
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << node << " left exclusive or closed";
    termios t{};
    tcgetattr(fd, &t);
    close(fd);
    EXPECT_EQ(t.c_cflag, want.c_cflag) << node;
    EXPECT_EQ(t.c_lflag, want.c_lflag) << node;
    EXPECT_EQ(t.c_iflag, want.c_iflag) << node;
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&want)) << node;
    EXPECT_EQ(t.c_cc[VMIN], want.c_cc[VMIN]) << node;
}

// Turns wire indexes into a plan, in the order given, which is also the order in which the tests
// read the results. The sizes and rates are small defaults that a test overrides before it calls
// Run.
porttest::Plan PlanFor(const wire::Wire& w, std::vector<int> ports, porttest::Wiring wiring)
{
    porttest::Plan plan;
    for (int p : ports)
        plan.ports.push_back({w.Node(p), "", "", ""});
    plan.wiring = wiring;
    plan.rates = {9600, 115200};
    plan.bytes = 3000;
    plan.quietMs = 300;
    return plan;
}

// Port 0 is looped, ports 1 and 2 are cabled together, and the two wirings run one after the other
// on the same wire. Settings are compared after both runs, so either one can be caught leaving
// something behind.
TEST(Wirings, LoopbackAndPairPassAndLeaveThePortsAsTheyWere)
{
    wire::Wire w;
    for (int i = 0; i < 3; ++i)
        w.Add();
    w.Loop(0);
    w.Pair(1, 2);
    // Start comes after the ports are added and wired: the wire's thread sizes its poll table once
    // as it begins and goes through the port list without a lock.
    w.Start();
    std::vector<termios> before;
    // Done before the first run, so that each port has something distinct to be put back to.
    for (int i = 0; i < 3; ++i)
        before.push_back(SetOddSettings(w.Node(i)));

    const auto loop = porttest::Run(PlanFor(w, {0}, porttest::Wiring::loopback));
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0].result, Outcome::pass) << porttest::TextReport(loop);
    EXPECT_EQ(loop[0].peer, w.Node(0));
    EXPECT_FALSE(loop[0].handshake.known); // a pty has no modem lines: unknown, not "open"
    ASSERT_EQ(loop[0].rates.size(), 2u);
    for (const auto& r : loop[0].rates) {
        EXPECT_EQ(r.sent, 3000u);
        EXPECT_EQ(r.received, 3000u);
        EXPECT_FALSE(r.counters); // no TIOCGICOUNT on a pty: none, not zero
    }

    const auto pair = porttest::Run(PlanFor(w, {1, 2}, porttest::Wiring::pair));
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].result, Outcome::pass) << porttest::TextReport(pair);
    EXPECT_EQ(pair[1].result, Outcome::pass);
    // Each end of the cable must name the other, so the peers cross over: the first result points
    // to port 2, the second to port 1.
    EXPECT_EQ(pair[0].peer, w.Node(2));
    EXPECT_EQ(pair[1].peer, w.Node(1));
    EXPECT_EQ(porttest::ExitStatus(pair), 0);

    for (int i = 0; i < 3; ++i)
        ExpectSettings(w.Node(i), before[std::size_t(i)]);
}

TEST(Wirings, NothingConnectedEndsWithNoAnswerInBoundedTime)
{
    wire::Wire w;
    // The port is given no destination. The wire still reads what it writes and then discards it,
    // so the writer is not held up and the silence comes purely from nothing being heard.
    w.Add();
    w.Start();
    auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
    const auto results = porttest::Run(plan);
    EXPECT_EQ(results[0].result, Outcome::noAnswer) << porttest::TextReport(results);
    EXPECT_EQ(porttest::ExitStatus(results), 1);
}

// Each kind gets a new wire, because the wire's byte count runs on and a fault at 1234 strikes
// once in the life of a wire.
TEST(Wirings, FaultsOnTheWireAreCountedWhereTheyHappen)
{
    struct Case {
        wire::Fault::Kind kind;
        std::uint64_t lost, extra, changed;
    };
    for (const Case& c :
         {Case{wire::Fault::flip, 0, 0, 1}, Case{wire::Fault::drop, 1, 0, 0}, Case{wire::Fault::repeat, 0, 1, 0}}) {
        wire::Wire w;
        w.Add();
        w.Loop(0);
        // The wire counts from the first byte it takes from the port. That this matches the offset
        // in the test stream relies on nothing else being written ahead of the stream.
        w.SetFault(0, {c.kind, 1234});
        w.Start();
        auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
        // A single rate keeps the one fault and the one rate result together; the bytes of a
        // second rate would pass undamaged.
        plan.rates = {115200};
        const auto results = porttest::Run(plan);
        SCOPED_TRACE(int(c.kind));
        ASSERT_EQ(results[0].rates.size(), 1u);
        const auto& r = results[0].rates[0];
        EXPECT_EQ(results[0].result, Outcome::fail);
        EXPECT_EQ(r.lost, c.lost);
        EXPECT_EQ(r.extra, c.extra);
        EXPECT_EQ(r.changed, c.changed);
        ASSERT_TRUE(r.firstDifference);
        // Byte 1234 itself arrives intact when it is repeated, so the difference begins with the
        // surplus copy at 1235. A flip or a drop already shows at 1234.
        EXPECT_EQ(r.firstDifference->offset, c.kind == wire::Fault::repeat ? 1235u : 1234u);
        EXPECT_EQ(porttest::ExitStatus(results), 1);
    }
}

TEST(Wirings, AWireThatGoesDeadMidTestEndsWithTheRestLost)
{
    wire::Wire w;
    w.Add();
    w.Loop(0);
    // From byte 1000 on the wire keeps reading the port but passes nothing along. The sender can
    // finish, and of the 3000 bytes 1000 arrive and 2000 are lost.
    w.SetFault(0, {wire::Fault::stall, 1000});
    w.Start();
    auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
    plan.rates = {115200};
    const auto start = std::chrono::steady_clock::now();
    const auto results = porttest::Run(plan);
    // A loose limit beside the plan's quiet time of 300 ms: it catches a run that waits on for the
    // missing bytes, without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(results[0].rates.size(), 1u);
    EXPECT_EQ(results[0].result, Outcome::fail);
    EXPECT_EQ(results[0].rates[0].received, 1000u);
    EXPECT_EQ(results[0].rates[0].lost, 2000u);
}

TEST(Wirings, FindingTheWiringNamesLoopsCablesAndSilence)
{
    wire::Wire w;
    for (int i = 0; i < 6; ++i)
        w.Add();
    w.Loop(0);
    w.Pair(1, 2);
    // 3: nothing. 4 hears 5, 5 hears nothing: a cable with one direction broken.
    w.Connect(5, 4);
    w.Start();
    auto plan = PlanFor(w, {0, 1, 2, 3, 4, 5}, porttest::Wiring::find);
    const auto r = porttest::Run(plan);
    const std::string report = porttest::TextReport(r);
    EXPECT_EQ(r[0].result, Outcome::pass) << report;
    EXPECT_EQ(r[0].peer, w.Node(0));
    EXPECT_EQ(r[1].peer, w.Node(2));
    EXPECT_EQ(r[2].peer, w.Node(1));
    EXPECT_EQ(r[1].result, Outcome::pass);
    EXPECT_EQ(r[1].rates.size(), 2u); // what was found is then tested at every rate
    EXPECT_EQ(r[3].result, Outcome::noAnswer);
    EXPECT_EQ(r[3].verdict, "connected to nothing that answers");
    EXPECT_EQ(r[3].peer, "");
    // Port 4 hears its partner and still fails, because 5 never hears 4. Port 5 itself has
    // received nothing, so its own result is no answer.
    EXPECT_EQ(r[4].result, Outcome::fail);
    EXPECT_EQ(r[4].peer, w.Node(5));
    EXPECT_NE(r[4].verdict.find("one direction of the cable is broken"), std::string::npos) << r[4].verdict;
    EXPECT_EQ(r[5].result, Outcome::noAnswer);
}

TEST(Rs485, AnEchoOnTwoWiresIsToldApartFromALoop)
{
    // Two ports on one pair of wires: each hears the other and itself.
    wire::Wire w;
    w.Add();
    w.Add();
    // Joins each member to every member, itself included, so a port receives its own bytes as well
    // as the other's. That is what could make a cable look like a loop.
    w.Bus({0, 1});
    w.Start();
    // Both ways of running have to tell the echo apart: once when told that the ports are a pair,
    // and once when the wiring has to be found.
    for (porttest::Wiring wiring : {porttest::Wiring::pair, porttest::Wiring::find}) {
        auto plan = PlanFor(w, {0, 1}, wiring);
        for (auto& p : plan.ports)
            p.model = "OCTA-485";
        const auto r = porttest::Run(plan);
        SCOPED_TRACE(porttest::WiringName(wiring));
        const std::string report = porttest::TextReport(r);
        EXPECT_EQ(r[0].result, Outcome::pass) << report;
        EXPECT_EQ(r[1].result, Outcome::pass) << report;
        EXPECT_EQ(r[0].peer, w.Node(1)); // a cable, not a loop
        // The at call throws if no rate was tested, where plain indexing into an empty vector
        // would be undefined.
        EXPECT_TRUE(r[0].rates.at(0).ownEcho);
        EXPECT_NE(r[0].verdict.find("an echo, not a loop"), std::string::npos) << r[0].verdict;
    }
}

TEST(Rs485, ALoopbackSaysWhatItProves)
{
    wire::Wire w;
    w.Add();
    w.Loop(0);
    w.Start();
    auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
    // The same looped wire as in other tests, now with a model set. The result is still a pass,
    // and the verdict has to say what that pass does not cover.
    plan.ports[0].model = "OCTA-485";
    const auto r = porttest::Run(plan);
    EXPECT_EQ(r[0].result, Outcome::pass);
    EXPECT_NE(r[0].verdict.find("not a cable"), std::string::npos) << r[0].verdict;
}

// Paces the wire at a multiple of the rate and checks both the reading and what is made of it.
// Eight times too fast is a clock mismatch although the bytes are intact, while a quarter of the
// speed still passes.
TEST(MeasuredRate, APacedWireShowsTheRateTheClockGives)
{
    struct Case {
        double factor;
        porttest::RateVerdict verdict;
        const char* words;
        std::uint64_t bytes;
        Outcome result;
    };
    // Half a second or more of bytes each, so that a busy machine's late turns of the wire
    // (which then catches up) stay small against the whole.
    const long rate = 115200; // 11520 bytes/s on the wire
    // The sizes follow the pace: 8000 bytes at 11520 a second take 0.69 s, 46080 at 92160 take 0.5
    // s, and 1600 at 2880 take 0.56 s.
    for (const Case& c :
         {Case{1, porttest::RateVerdict::asSet, "as set", 8000, Outcome::pass},
          Case{8, porttest::RateVerdict::eightFast, "now proven on the wire", 46080, Outcome::clockMismatch},
          Case{0.25, porttest::RateVerdict::slower, "flow control", 1600, Outcome::pass}}) {
        wire::Wire w;
        w.Add();
        w.Loop(0);
        // Ten bits go out for a byte with its start and stop bit, so the rate divided by ten is
        // bytes per second.
        w.Pace(0, double(rate) / 10 * c.factor);
        w.Start();
        auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
        plan.rates = {rate};
        plan.bytes = c.bytes;
        const auto r = porttest::Run(plan);
        SCOPED_TRACE(c.factor);
        ASSERT_EQ(r[0].rates.size(), 1u);
        const auto& at = r[0].rates[0];
        EXPECT_EQ(at.result, c.result);
        EXPECT_EQ(r[0].result, c.result) << r[0].verdict;
        EXPECT_EQ(porttest::ExitStatus(r), c.result == Outcome::pass ? 0 : 1);
        EXPECT_EQ(at.rateVerdict, c.verdict) << at.rateMeaning;
        EXPECT_NE(at.rateMeaning.find(c.words), std::string::npos) << at.rateMeaning;
        // The tolerance is a fifth of the factor, not a fixed amount: 6.4 to 9.6 for 8, and 0.2 to
        // 0.3 for 0.25.
        EXPECT_NEAR(at.measuredRate / double(rate), c.factor, c.factor * 0.2);
    }
}

// The clock is told from a UART that does not pace by the measurements themselves: a wrong
// clock multiplies every rate by 8, an unpaced UART moves about the same bits per second at
// every rate.
TEST(MeasuredRate, TheClockIsEightTimesAtEveryRateMeasured)
{
    struct Case {
        const char* name;
        std::vector<porttest::MeasuredRate> measured; // rate, bit/s (0: not measured)
        bool clock;
    };
    // What counts is bit/s over rate: 66000 over 9600 is 6.9 and 84000 is 8.75, both near enough
    // to 8, while 40000 is 4.2 and is not. A rate with 0 is passed over, but at least one must
    // have been measured. 76800 at both 1200 and 9600 gives 64 and 8, so the 8 does not hold
    // throughout.
    const Case cases[] = {
        {"8 at one rate", {{9600, 76800}}, true},
        {"8 at one rate, measured a little low", {{9600, 66000}}, true},
        {"8 at one rate, measured a little high", {{9600, 84000}}, true},
        {"8 at every rate", {{9600, 75000}, {19200, 151000}, {115200, 910000}}, true},
        {"8 where measured, the rest unmeasured", {{9600, 0}, {115200, 900000}}, true},
        {"as set", {{9600, 9500}}, false},
        {"4 at one rate: not a clock", {{9600, 40000}}, false},
        {"20 at one rate: not a clock", {{9600, 192000}}, false},
        {"the same bit/s at two rates, 8 at one of them", {{1200, 76800}, {9600, 76800}}, false},
        {"the same bit/s at two rates, 8 at the other", {{9600, 76800}, {38400, 76800}}, false},
        {"8 at one rate, as set at another", {{9600, 76800}, {115200, 115000}}, false},
        {"8 times slow is not this fault", {{115200, 14400}}, false},
        {"nothing measured", {{9600, 0}, {19200, 0}}, false},
        {"no rates", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(porttest::ClockMismatch(c.measured), c.clock) << c.name;
}

// A wire that carries a fixed number of bytes a second whatever the rate looks like an 8X
// clock at one rate and not at the other: the port passes, and says why the 8 is no clock.
TEST(MeasuredRate, AFixedPaceIsNoClockThoughOneRateReadsEight)
{
    wire::Wire w;
    w.Add();
    w.Loop(0);
    w.Pace(0, 7680); // 76800 bit/s: 8 times 9600, twice 38400
    w.Start();
    auto plan = PlanFor(w, {0}, porttest::Wiring::loopback);
    plan.rates = {9600, 38400};
    // At 7680 bytes a second this is a little over half a second for each rate, enough to measure.
    plan.bytes = 4096;
    const auto r = porttest::Run(plan);
    ASSERT_EQ(r[0].rates.size(), 2u);
    EXPECT_EQ(r[0].result, Outcome::pass) << r[0].verdict;
    for (const auto& at : r[0].rates) {
        SCOPED_TRACE(at.rate);
        EXPECT_EQ(at.result, Outcome::pass);
        // Both rates read as merely faster, even the one at exactly 8, because 38400 shows a
        // factor of 2 and rules the clock out.
        EXPECT_EQ(at.rateVerdict, porttest::RateVerdict::faster) << at.rateMeaning;
    }
    EXPECT_NE(r[0].rates[0].rateMeaning.find("not at every rate"), std::string::npos) << r[0].rates[0].rateMeaning;
    EXPECT_EQ(porttest::ExitStatus(r), 0);
}

TEST(Busy, APortHeldByAnotherProcessIsNeverOpened)
{
    wire::Wire w;
    w.Add();
    w.Loop(0);
    w.Start();
    // Tells the parent when the child has the port open. Without it the run could begin first and
    // find the port free.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(w.Node(0).c_str(), O_RDWR | O_NOCTTY);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // Keeps the child alive with the descriptor open until the parent kills it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const auto r = porttest::Run(PlanFor(w, {0}, porttest::Wiring::loopback));
    // The child is ended and reaped before the results are checked, so a failed check below cannot
    // leave it holding the port.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(r[0].result, Outcome::busy);
    ASSERT_EQ(r[0].holders.size(), 1u);
    EXPECT_EQ(r[0].holders[0].pid, child);
    EXPECT_NE(r[0].reason.find("(pid " + std::to_string(child) + ")"), std::string::npos) << r[0].reason;
    EXPECT_TRUE(r[0].rates.empty());
    // A busy port has its own status, 3, apart from the 1 that a failed test or no answer gives.
    EXPECT_EQ(porttest::ExitStatus(r), 3);
}

TEST(Busy, TheUsualSuspectsComeWithTheirFix)
{
    struct Case {
        const char* name;
        const char* fix;
    };
    for (const Case& c : {Case{"ModemManager", "sudo systemctl stop ModemManager"},
                          Case{"agetty", "sudo systemctl stop serial-getty@ttyS4.service"},
                          Case{"brltty", "sudo systemctl stop brltty"}, Case{"minicom", "Close that program"}}) {
        const std::string reason = porttest::BusyReason("/dev/ttyS4", {{42, c.name}});
        EXPECT_NE(reason.find(std::string(c.name) + " (pid 42)"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.fix), std::string::npos) << reason;
    }
}

TEST(Runner, StopEndsEveryPortPromptlyWithItsSettingsRestored)
{
    wire::Wire w;
    for (int i = 0; i < 4; ++i) {
        w.Add();
        w.Loop(i);
        w.Pace(i, 960); // 9600 on the wire: the run would take minutes
    }
    w.Start();
    std::vector<termios> before;
    for (int i = 0; i < 4; ++i)
        before.push_back(SetOddSettings(w.Node(i)));
    auto plan = PlanFor(w, {0, 1, 2, 3}, porttest::Wiring::loopback);
    plan.rates = {9600};
    plan.seconds = 600;
    porttest::Runner runner(plan);
    // Atomic because the callback counts while this thread polls.
    std::atomic<int> progressCalls{0}, results{0};
    runner.Start([&](const porttest::Progress& p) {
        ++progressCalls;
        if (p.result)
            ++results;
    });
    // Stop once bytes are moving on every port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (progressCalls < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Shows that the stop below interrupts a run still under way, not one that had already ended.
    EXPECT_FALSE(runner.Finished());
    runner.Stop();
    // Nothing further is worth checking if the runner is still busy after five seconds, so this
    // ends the test before the results are read.
    ASSERT_TRUE(runner.Wait(5000));
    EXPECT_EQ(results.load(), 4); // each port's result exactly once
    for (const auto& r : runner.Results())
        EXPECT_EQ(r.result, Outcome::stopped) << r.verdict;
    for (int i = 0; i < 4; ++i)
        ExpectSettings(w.Node(i), before[std::size_t(i)]);
}

TEST(Plan, DefaultRatesFollowTheClock)
{
    EXPECT_EQ(porttest::DefaultRates(cardlib::Clock::x1), (std::vector<long>{9600, 19200, 38400, 57600, 115200}));
    // The top rate is eight times the 115200 that ends the plain list.
    EXPECT_EQ(porttest::DefaultRates(cardlib::Clock::x8).back(), 921600);
    EXPECT_EQ(porttest::DefaultRates(cardlib::Clock::x8).size(), 8u);
}

} // namespace
