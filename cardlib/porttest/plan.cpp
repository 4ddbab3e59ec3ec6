/*
 * Sets the bounds of a port test: which rates a card's clock allows, which durations pass, and
 * which scanned ports are taken.
 */
#include "plan.h"

namespace porttest {

const char* WiringName(Wiring wiring)
{
    switch (wiring) {
    case Wiring::loopback: return "loopback";
    case Wiring::pair: return "pair";
    case Wiring::find: return "wiring";
    }
    return "";
}

bool SecondsAllowed(double seconds)
{
    // A NaN fails the first comparison and is refused, as zero is.
    return seconds > 0 && seconds <= kMaxSeconds;
}

std::vector<long> DefaultRates(cardlib::Clock clock)
{
    std::vector<long> rates = {9600, 19200, 38400, 57600, 115200};
    if (clock == cardlib::Clock::x8)
        rates.insert(rates.end(), {230400, 460800, 921600});
    return rates;
}

std::vector<PlannedPort> CardPorts(const cardlib::Scan& scan, const std::string& devRoot)
{
    std::vector<PlannedPort> planned;
    for (const cardlib::Port& port : scan.ports) {
        // Without a tty there is no node to open, so the port is left out.
        if (port.tty.empty())
            continue;
        const cardlib::Card& card = scan.cards[port.card];
        planned.push_back({devRoot + "/" + port.tty, card.model, port.Letter(), card.pci});
    }
    return planned;
}

} // namespace porttest
