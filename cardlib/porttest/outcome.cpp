/*
 * Turns the port test's enumerations into words and its measured speeds into verdicts. VerdictOf
 * places one factor in a band, and ClockMismatch applies it across a run's rates, which must all
 * agree. Nothing here keeps state.
 */
#include "outcome.h"

namespace porttest {

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pass: return "pass";
    case Outcome::fail: return "fail";
    case Outcome::clockMismatch: return "clock mismatch";
    case Outcome::noAnswer: return "no answer";
    case Outcome::busy: return "busy";
    case Outcome::noAccess: return "no access";
    case Outcome::noSuchPort: return "no such port";
    case Outcome::badRate: return "rate not available";
    case Outcome::stopped: return "stopped";
    case Outcome::error: return "error";
    }
    return "";
}

const char* RateVerdictName(RateVerdict verdict)
{
    switch (verdict) {
    case RateVerdict::unknown: return "unknown";
    case RateVerdict::asSet: return "as set";
    case RateVerdict::eightFast: return "8 times fast";
    case RateVerdict::eightSlow: return "8 times slow";
    case RateVerdict::faster: return "faster";
    case RateVerdict::slower: return "slower";
    }
    return "";
}

const char* LineLoopName(LineLoop loop)
{
    switch (loop) {
    case LineLoop::unknown: return "unknown";
    case LineLoop::looped: return "looped";
    case LineLoop::open: return "open";
    }
    return "";
}

// With 9600 set, 76800 measured gives 8.0, eightFast, and 1200 gives 0.125, eightSlow. Factors
// between the bands fall through: 5.0 is faster, 0.5 slower. It never returns unknown, so callers
// must sort out unmeasured rates first.
RateVerdict VerdictOf(double ratio)
{
    if (ratio >= 0.8 && ratio <= 1.1)
        return RateVerdict::asSet;
    if (ratio >= 6.5 && ratio <= 9.0)
        return RateVerdict::eightFast;
    if (ratio >= 0.105 && ratio <= 0.14)
        return RateVerdict::eightSlow;
    return ratio > 1.1 ? RateVerdict::faster : RateVerdict::slower;
}

bool ClockMismatch(const std::vector<MeasuredRate>& measured)
{
    bool any = false;
    for (const MeasuredRate& m : measured) {
        // Unmeasured entries neither support nor refute a mismatch, and skipping them avoids
        // dividing by zero.
        if (m.bitsPerSecond <= 0 || m.rate <= 0)
            continue;
        // One dissenting rate settles it: 921600 measured at 115200 is a factor of 8, but the same
        // speed at 9600 is 96.
        if (VerdictOf(m.bitsPerSecond / double(m.rate)) != RateVerdict::eightFast)
            return false;
        any = true;
    }
    // Stays false when the list is empty or nothing in it was measured.
    return any;
}

} // namespace porttest
