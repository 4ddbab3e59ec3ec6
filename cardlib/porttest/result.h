// What a port test found, per port and per rate.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "counters.h"
#include "outcome.h"
#include "plan.h"

namespace porttest {

// The first place where what arrived is not what was sent.
struct Difference {
    std::uint64_t offset = 0; // in the sent stream
    std::string expected;     // a short window of hex bytes around it, "41 42 [43] 44"
    std::string received;
};

// Which handshake lines a loopback plug loops.
struct Handshake {
    bool known = false; // false: the device has no modem lines (a pty) or they could not be read
    LineLoop rtsCts = LineLoop::unknown;
    LineLoop dtrDsr = LineLoop::unknown;
    LineLoop dtrDcd = LineLoop::unknown;
};

struct RateResult {
    long rate = 0;
    Outcome result = Outcome::pass;
    std::uint64_t sent = 0;     // bytes this port's peer (or itself, on a loopback) wrote
    std::uint64_t received = 0; // bytes this port read of that stream
    std::uint64_t lost = 0, extra = 0, changed = 0;
    std::optional<Difference> firstDifference;
    // The kernel's counters (TIOCGICOUNT) as differences over the rate, after minus before;
    // none where the device keeps no counters (ptys). `line` is not used.
    std::optional<cardlib::LineCounters> counters;
    double measuredRate = 0; // bits per second on the wire (10 bits a byte); 0 unknown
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

} // namespace porttest
