// What a port test is asked to do: which ports, wired how, at which rates, for how long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family.h"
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
    // Whether the card family's table lets this model's ports be wired half duplex.
    bool Rs485() const
    {
        const cardlib::CardModel* m = cardlib::ModelNamed(model);
        return m != nullptr && m->halfDuplex;
    }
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

// The most seconds a plan sends at each rate, wherever a user says how long: a day, for a
// soak test left running overnight.
constexpr double kMaxSeconds = 86400;
// Whether `seconds` is a duration a plan may send for: above 0, up to kMaxSeconds.
bool SecondsAllowed(double seconds);

// The standard rates from 9600 up to what the clock allows: 115200 at 1X, 921600 at 8X.
std::vector<long> DefaultRates(cardlib::Clock clock);
// Whether a termios speed exists for the rate (only those can be set). In serial.cpp, beside
// the table of termios speeds.
bool SupportedRate(long rate);

// A plan for every port of every card of a scan (its registered nodes, card order, COM-A..H).
std::vector<PlannedPort> CardPorts(const cardlib::Scan& scan, const std::string& devRoot);

} // namespace porttest
