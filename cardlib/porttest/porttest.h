// The port test: do the card's ports, with the plugs and cables on them, carry bytes at a
// rate without loss? Every port of a plan runs at once, each on a worker thread; a port is
// only opened when nothing else holds it, held exclusively while tested, and left with the
// settings it had (termios, handshake lines, exclusivity) on every path: pass, failure, Stop,
// or a signal through RestoreOpenPorts. No Qt: the Serial Ports window, the board's
// calibration popup and octa-porttest all build on this.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports.h"

namespace porttest {

// How the selected ports are wired.
enum class Wiring {
    loopback, // a plug on each port: TX to RX (and maybe RTS to CTS, DTR to DSR and DCD)
    pair,     // a cable between two ports: each checks what the other sent
    find,     // unknown: each port sends its identity, the test reports who hears whom
};
const char* WiringName(Wiring wiring); // "loopback", "pair", "wiring"

// A port of the plan: its node, and where known the card it belongs to. The model decides
// what a loopback proves (an OCTA-485 on two wires also hears itself).
struct PlannedPort {
    std::string node;   // "/dev/ttyS4"
    std::string model;  // "OCTA-422", "OCTA-485"; empty when not known
    std::string letter; // "COM-A"; empty when not known
    std::string pci;    // the card's PCI address; empty when not known
    bool Rs485() const { return model == "OCTA-485"; }
};

struct Plan {
    std::vector<PlannedPort> ports;
    Wiring wiring = Wiring::loopback;
    // Pairs run one direction at a time (RS-485 on two wires, where two ports on one pair
    // cannot both talk). Set by default for a pair that has an OCTA-485 port.
    bool halfDuplex = false;
    std::vector<long> rates; // empty: DefaultRates(cardlib::Clock::x1)
    // How much to send at each rate: a duration (bytes = rate / 10 x seconds), else a count.
    double seconds = 0;
    std::uint64_t bytes = 4096;
    // A port that has received nothing for this long (plug pulled, no wire) ends with
    // "no answer"; a whole rate never takes longer than its expected time several times over.
    int quietMs = 1000;
    // /proc, for finding who holds a node; tests point it elsewhere.
    std::string procRoot = "/proc";
};

// The standard rates from 9600 up to what the clock allows: 115200 at 1X, 921600 at 8X.
std::vector<long> DefaultRates(cardlib::Clock clock);
// Whether a termios speed exists for the rate (only those can be set).
bool SupportedRate(long rate);

// A plan for every port of every card of a scan (its registered nodes, card order, COM-A..H).
std::vector<PlannedPort> CardPorts(const cardlib::Scan& scan, const std::string& devRoot);

// How a port ended (for the whole port, and for each rate). Every place that shows an outcome
// (the reports, the JSON, the Serial Ports table, the wiring picture, the exit status)
// switches on it without a default, so a new one is an error until each place has its word.
enum class Outcome {
    pass,          // every byte arrived, unchanged
    fail,          // bytes lost, extra or changed; or a wiring that does not answer both ways
    clockMismatch, // every byte arrived, but 8 times faster than the rate: no device at the
                   // rate understands the port (the card's clock is 8X, the kernel's 1X)
    noAnswer,      // nothing came back within the bounded time
    busy,          // another process holds the node; it was not opened
    noAccess,      // this user may not open the node
    noSuchPort,    // no such node, or not a serial port
    badRate,       // the port cannot be set to the rate
    stopped,       // Stop before the port finished
    error,         // anything else the system refused; see PortResult::reason
};
// "pass", "fail", "clock mismatch", "no answer", "busy", "no access", "no such port",
// "rate not available", "stopped", "error".
const char* OutcomeName(Outcome outcome);
// Every outcome, in the enumeration's order: for the lists that must name each one.
inline constexpr Outcome kOutcomes[] = {
    Outcome::pass,     Outcome::fail,       Outcome::clockMismatch, Outcome::noAnswer, Outcome::busy,
    Outcome::noAccess, Outcome::noSuchPort, Outcome::badRate,       Outcome::stopped,  Outcome::error,
};

// What the measured rate says against the set one.
enum class RateVerdict {
    unknown,   // too few bytes, or too little time, to measure
    asSet,     // within the rate's tolerance
    eightFast, // about 8 times faster: the card's clock is 8X, the kernel's 1X (when every
               // rate measured says so; see ClockMismatch)
    eightSlow, // about 8 times slower: the card's clock is 1X, the kernel's 8X
    faster,    // faster than the rate allows, not by 8 (a UART that does not pace, e.g. emulated)
    slower,    // much slower: flow control holding the sender, or lost interrupts
};
// "unknown", "as set", "8 times fast", "8 times slow", "faster", "slower".
const char* RateVerdictName(RateVerdict verdict);

// A rate and the bits per second measured on the wire at it (0: not measured).
struct MeasuredRate {
    long rate = 0;
    double bitsPerSecond = 0;
};
// Whether the bytes came 8 times faster than the rates allow because the card's clock is 8X
// while the kernel counts with 1X. A wrong clock multiplies every rate by the same 8; a UART
// that does not pace at all (an emulated one) moves about the same bits per second whatever
// the rate, so its factor changes with the rate. So: true when at least one rate was
// measured and every measured rate came about 8 times fast. At one rate alone a factor far
// from 8 is not a clock.
bool ClockMismatch(const std::vector<MeasuredRate>& measured);

// The kernel's error counters (TIOCGICOUNT), as differences after minus before.
struct Counters {
    long rx = 0, tx = 0;
    long frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

// The first place where what arrived is not what was sent.
struct Difference {
    std::uint64_t offset = 0; // in the sent stream
    std::string expected;     // a short window of hex bytes around it, "41 42 [43] 44"
    std::string received;
};

// A handshake line pair of a loopback plug.
enum class LineLoop { unknown, looped, open };
struct Handshake {
    bool known = false; // false: the device has no modem lines (a pty) or they could not be read
    LineLoop rtsCts = LineLoop::unknown;
    LineLoop dtrDsr = LineLoop::unknown;
    LineLoop dtrDcd = LineLoop::unknown;
};
const char* LineLoopName(LineLoop loop); // "unknown", "looped", "open"

struct RateResult {
    long rate = 0;
    Outcome result = Outcome::pass;
    std::uint64_t sent = 0;     // bytes this port's peer (or itself, on a loopback) wrote
    std::uint64_t received = 0; // bytes this port read of that stream
    std::uint64_t lost = 0, extra = 0, changed = 0;
    std::optional<Difference> firstDifference;
    std::optional<Counters> counters; // none where the device keeps no counters (ptys)
    double measuredRate = 0;          // bits per second on the wire (10 bits a byte); 0 unknown
    RateVerdict rateVerdict = RateVerdict::unknown;
    std::string rateMeaning; // the measured rate and what it means, in words
    bool ownEcho = false;    // the port heard its own bytes while sending to its peer
};

// Who holds a node open.
struct Holder {
    pid_t pid = 0;
    std::string name; // its command name (/proc/PID/comm)
};

struct PortResult {
    PlannedPort port;
    Wiring mode = Wiring::loopback;
    // The node at the other end: the port's own node for a loop, empty for none.
    std::string peer;
    std::vector<std::string> alsoHeard; // find: further ports heard (a bus, not a cable)
    Outcome result = Outcome::pass;
    std::string reason;          // why it did not run or did not finish, with the fix where there is one
    std::vector<Holder> holders; // busy: who holds the node
    Handshake handshake;         // loopback: which handshake lines the plug loops
    std::vector<RateResult> rates;
    std::string verdict; // one line in plain words: what the test found
};

// Progress of a run. `port` indexes Plan::ports; `done` is this port's share finished, 0..1,
// `overall` the whole run's. `result` is set exactly once per port, when it has finished.
struct Progress {
    std::size_t port = 0;
    double done = 0;
    double overall = 0;
    long rate = 0; // the rate now under test; 0 while finding the wiring or when finished
    const PortResult* result = nullptr;
};
// Called from the worker threads, one call at a time: a window marshals it to its own thread
// (copy what it needs; `result` lives only for the call). It must not block, nor call back
// into the Runner other than Stop.
using ProgressCallback = std::function<void(const Progress&)>;

// Runs a plan beside the caller. Start returns at once; the results are complete after Wait
// (or once every port has reported its result). Destroying a Runner stops and waits.
class Runner {
public:
    explicit Runner(Plan plan);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void Start(ProgressCallback progress = {});
    // Any thread, any time (also from the callback): every port ends within a bounded time,
    // "stopped", with its settings restored.
    void Stop();
    // Waits for the run to end; false when it has not ended after timeoutMs (negative: no limit).
    bool Wait(int timeoutMs = -1);
    bool Finished() const;
    // One per port of the plan, in the plan's order. Complete once finished.
    std::vector<PortResult> Results() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs a plan to the end on worker threads and returns the results. `stop`, when given, is
// polled like Runner::Stop.
std::vector<PortResult> Run(const Plan& plan, ProgressCallback progress = {}, const std::atomic<bool>* stop = nullptr);

// The processes that hold `node` open (matched by device number), from procRoot/*/fd.
std::vector<Holder> FindHolders(const std::string& node, const std::string& procRoot = "/proc");
// Why the port was refused, naming the holders, and the one-line fix for the usual suspects
// (ModemManager, a getty, brltty).
std::string BusyReason(const std::string& node, const std::vector<Holder>& holders);

// Puts back the saved settings of every port still open by this process and closes them.
// Only async-signal-safe calls: a SIGINT or SIGTERM handler may call it, then _exit.
void RestoreOpenPorts() noexcept;

// Reports. The text: a line per port with its verdict, then the details per rate. The JSON:
// {"schema": kJsonSchema, "ports": [...]}, one object per port (node, model, letter, mode,
// peer, also_heard, result, reason, holders, handshake, verdict, and per rate: rate, result,
// sent, received, lost, extra, changed, measured_rate, rate_verdict, rate_meaning,
// first_difference with difference_expected and difference_received, counters, own_echo).
// The schema number changes whenever a key is renamed or changes its meaning.
constexpr int kJsonSchema = 1;
std::string TextReport(const std::vector<PortResult>& results);
std::string PortReport(const PortResult& result); // one port in full, for a window beside a table
std::string JsonReport(const std::vector<PortResult>& results);

// The command's exit status: 0 every port passed, 1 some port failed, 2 no such port,
// 3 a port busy or not accessible.
int ExitStatus(const std::vector<PortResult>& results);

} // namespace porttest
