// How a port test ended, and what a measured rate says: the words the engine decides and
// every report, window and exit status shows.
#pragma once

#include <vector>

namespace porttest {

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
// What a measured factor (bits per second measured over the rate set) says by itself.
RateVerdict VerdictOf(double ratio);

// Whether the bytes came 8 times faster than the rates allow because the card's clock is 8X
// while the kernel counts with 1X. A wrong clock multiplies every rate by the same 8; a UART
// that does not pace at all (an emulated one) moves about the same bits per second whatever
// the rate, so its factor changes with the rate. So: true when at least one rate was
// measured and every measured rate came about 8 times fast. At one rate alone a factor far
// from 8 is not a clock.
bool ClockMismatch(const std::vector<MeasuredRate>& measured);

// A handshake line pair of a loopback plug.
enum class LineLoop { unknown, looped, open };
const char* LineLoopName(LineLoop loop); // "unknown", "looped", "open"

} // namespace porttest
